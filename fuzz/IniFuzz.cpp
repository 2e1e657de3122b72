// A whole configuration text as the main section: the reader must read every
// key, keep its settings in their bounds and never crash; the same text
// through the lexer as a file must come to its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/Ini.h"
#include "engine/Pol.h"
#include "engine/Settings.h"
#include "storage/KelEnv.h"
#include "tests/engine/FakeConfigHost.h"

namespace {

// Declaring keywords read their value as a handler would.
struct ReadingSink : kelda::IniDeclSink {
    void Declare(kelda::Ini& ini, kelda::IniDecl, int32_t) override {
        int32_t seconds = 0;
        ini.ReadTime(&seconds);
        ini.SkipComma();
        ini.GetLine();
    }
    void AddReadAccess(const std::string&, const std::string&) override {}
    void ApplyDiagnostics(bool, bool) override {}
    void LogConfigured() override {}
};

bool IsLogKey(const std::string& key) {
    const std::string n = kelda::Ini::NormalizeKey(kelda::FoldPolish(key));
    return kelda::Ini::IsKeyword(n, "LogFile") || kelda::Ini::IsKeyword(n, "PlikLogu");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelda;
    static auto* host = new kelda_test::FakeConfigHost(0x700);
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    kelda_test::FakeConfigHost::Pairs pairs;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        // The log file would be created wherever the text says.
        if (!IsLogKey(key)) pairs.emplace_back(key, value);
        start = end + 1;
    }
    host->Set("KELDA", pairs);
    host->SetWholeSection((mode & 1) != 0);
    host->SetVersion((mode & 2) != 0 ? 0x700 : 0x550);
    host->capacities.clear();

    RestoreSettingsForTest();
    ReadingSink sink;
    Ini ini;
    ini.SetDeclSink(&sink);
    for (int pass : {1, 0}) {
        ini.ResetDiagnostics();
        ini.ReadMainSection(pass);
        ini.ApplyDiagnostics();
    }
    const KeldaSettings& s = Settings();
    if (s.refresh_delay_ms.Get() < 0 || s.refresh_delay_ms.Get() > 999) __builtin_trap();
    for (const auto& level : s.priority_levels) {
        const int16_t v = level.Get();
        if (v != kPriorityNotGiven && (v < -2 || v > 2)) __builtin_trap();
    }
    if (s.server_profile_max.Get() < s.server_profile_wait.Get()) __builtin_trap();
    for (const auto& section : ini.VarSections()) {
        if (section.group_name.size() > 15) __builtin_trap();
    }
    if (Settings().commit_raised.Get() != 0) LowerBackgroundBlock();

    // The lexer over the text as a file ends within a bounded number of reads.
    Ini lexer;
    size_t i = 0;
    lexer.SetFileReader([&]() -> int32_t {
        return i < text.size() ? static_cast<unsigned char>(text[i++]) : 0;
    });
    lexer.OpenSource("fuzz.cfg");
    bool ended = false;
    for (size_t n = 0; n < 2 * text.size() + 8; ++n) {
        const int32_t c = lexer.NextFileChar();
        if (c < 0 || c > 255) __builtin_trap();
        if (c == 0) {
            ended = true;
            break;
        }
    }
    if (!ended) __builtin_trap();
    RestoreSettingsForTest();
    return 0;
}
