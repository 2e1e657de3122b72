// The configuration start of the reader (Ini::Start) and what it reads after
// the main section: variables sections and their definition files, the
// definition lines, conditions files, the archive counts and the preparation
// of every variable. Kept apart from Ini.cpp, which holds the lexer, the
// parsers and the main keyword table.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/Bremconfig.h"
#include "common/Bremtime.h"
#include "engine/Ini.h"
#include "engine/IniDecl.h"
#include "engine/Settings.h"
#include "engine/Bkup.h"
#include "engine/VarBase.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "variables/Aggrlists.h"
#include "variables/Cnd.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/Var.h"

namespace kelda {

namespace {

// Longest definition line handed on whole, and longest conditions line.
constexpr size_t kLineMax = 10239;
constexpr size_t kCondLineMax = 1023;
constexpr size_t kCondNameMax = 511;
constexpr size_t kNameMax = 15;

// Trims with the reader's own blank rule (Ini::TrimBlanks) and returns an owned copy, so the
// result outlives the view it came from.
std::string TrimText(std::string_view s) {
    return std::string(Ini::TrimBlanks(s));
}

// Strips every code unit at or below a space from both ends, so tabs, line ends and other control
// units go too: u"\t ab \r" gives u"ab", and an all-blank text gives an empty string.
std::u16string TrimW(std::u16string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] <= u' ') ++b;
    while (e > b && s[e - 1] <= u' ') --e;
    return std::u16string(s.substr(b, e - b));
}

// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::string& name, std::string* out) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end of the file sets eof and fail but not bad, so only a real read error turns
    // a file that opened into false.
    return !in.bad();
}

// Gives the short name of a value type code; any other code is printed in decimal into the
// caller's buffer (7 gives "7"), so the result is only good while that buffer lives.
const char* TypeName(int code, char* buffer, size_t size) {
    switch (code) {
        case 1: return "B";
        case 2: return "I";
        case 3: return "W";
        case 4: return "L";
        case 5: return "DW";
        case 6: return "FP";
        case 13: return "DBL";
        case 15: return "I64";
        default: std::snprintf(buffer, size, "%i", code); return buffer;
    }
}

}  // namespace

const ArcVarConfig& Ini::DefaultRecord() {
    // Built once, on first use, and then only copied: each definition file starts from this
    // record, and a definition named "*" resets to it.
    static const ArcVarConfig record = [] {
        ArcVarConfig r;
        r.SetName(u"*");
        r.flags = 2;
        r.SetKind('M');
        r.SetInterval(1);
        r.SetPeriod(0);
        r.SetCount(1);
        r.SetNumber(0.0);
        r.SetAttributes(0);
        return r;
    }();
    return record;
}

// ---- progress -----------------------------------------------------------------

void Ini::PanelProgress(const std::u16string& text) {
    const std::string narrow = platform::Utf16ToUtf8(text);
    WriteLog(kLevelWarning, narrow);
    // The log line is always written; the panel only sees it while progress display is on.
    if (progress_ == 0) return;
    PostPanel(kLevelWarning, "Kelda: " + narrow);
}

void Ini::DisplayProgress(const std::u16string& text) {
    const std::string narrow = platform::Utf16ToUtf8(text);
    WriteLog(kLevelStack, narrow);
    PostPanel(kLevelStack, "Kelda: " + narrow);
    // ProgressDue measures its interval from this moment, so every shown message restarts the
    // wait.
    last_progress_tick_ = platform::GetTickCount();
}

bool Ini::ProgressDue(uint32_t interval_ms) const {
    if (progress_ == 0 || HostVersion() < 0x233) return false;
    const uint32_t now = platform::GetTickCount();
    // With an interval of 1000 and the last message at tick 5000, tick 5800 is not due and tick
    // 6000 is; a counter that wrapped below the stored tick counts as due at once.
    return now < last_progress_tick_ || now - last_progress_tick_ >= interval_ms;
}

// ---- the start ----------------------------------------------------------------

int32_t Ini::Start(const std::string& file_name) {
    // The keyword depth is saved before any step runs so that an escaping exception can put it
    // back.
    const int32_t depth = keyword_depth_;
    try {
        return StartSteps(file_name);
    } catch (const std::exception& e) {
        // Undoes what an interrupted step may have left set, so that the reader holds no section,
        // database mode or file hook of a failed start.
        keyword_depth_ = depth;
        database_mode_ = 0;
        current_section_ = nullptr;
        SetFileReader(nullptr);
        // Nothing a handler missed may reach the library start.
        WriteLog(kLevelError1, std::string("Ini::Start: ") + e.what());
        // Message 50 is also what the normal path ends with, so the progress display closes either
        // way.
        ProgressPanelMessage(50);
        return -1;
    }
}

int32_t Ini::StartSteps(const std::string& file_name) {
    // The units below report their configuration errors to this reader.
    IniErrScope errors(this);
    config_file_name_ = file_name;
    log_file_refused_ = false;
    // A reader given no sink of its own reports its declarations to the process-wide one.
    if (sink_ == nullptr) sink_ = &TheIniDeclarations();
    ProgressPanelMessage(122);
    int32_t result = -1;
    // A one-pass loop: each break skips the rest of the start but still runs the closing steps
    // after it, with the result left at -1.
    do {
        {
            // The main section is read and its diagnostics applied under one file lock; the
            // companion library and the lowering of the keyword mode come after it is released.
            FileLock lock;
            current_record_ = DefaultRecord();
            RaiseKeywordMode();
            OpenSource(std::string());
            ProgressPanelMessage(123);
            ResetDiagnostics();
            ReadMainSection(1);
            ApplyDiagnostics();
        }
        if (Settings().diag_dll.Get() != 0) CompanionLibrary("Diag");  // its result is not used
        LowerKeywordMode();
        // A data folder or a log file that another archive writes: this one
        // does not start (the refusal is logged with the holder).
        if (FILEGRP::FolderRefused() || log_file_refused_) break;

        // The groups are checked once before their resources are bound and again after, since
        // binding can still refuse a group or its folder.
        if (!GRP::ForAllGroups1()) break;
        {
            FileLock lock;
            GrpDezaHost host;
            DezaResCollection::Instance().BindAll(host);
        }
        if (!GRP::ForAllGroups1() || FILEGRP::FolderRefused()) break;

        if (BackupPathFlag()) {
            FileLock lock;
            AddStartupBackup();
        }
        {
            FileLock lock;
            // The conditions files are all read before any definition line is parsed.
            ReadConditionsFiles();
        }
        if (!var_sections_.empty()) {
            int32_t r;
            {
                FileLock lock;
                r = ReadVariablesSections();
            }
            if (r < 0) {
                current_section_ = nullptr;
                break;
            }
        } else if (VarBase::CallBrcall()) {
            SetDatabaseMode(true);
            OpenSource(platform::Utf16ToUtf8(texts::MsgW(12)));
            ReadDefinitions(nullptr);
            SetDatabaseMode(false);
        }
        current_section_ = nullptr;

        WriteLog(kLevelWarning, platform::Utf16ToUtf8(texts::MsgW(149)) +
                                    DurationToText(Settings().save_period.Get()));
        // Both counts come from CountAppended, so they are logged only once every definition has
        // been read.
        LogLocalArchiveCounts();
        LogNetworkArchiveCounts();

        ProgressPanelMessage(45);
        if (!GRP::ForAllGroups2() || FILEGRP::FolderRefused()) break;
        if (!FILEGRP::AnyFolderUsable()) {
            // Every group's folder was refused (each said why): nothing
            // could be stored.
            Report(u"No archive folder can be used: nothing could be stored", false);
            break;
        }
        ProgressPanelMessage(46);
        // Backups, group upkeep, database queues and then the variables, in that order; a variable
        // is prepared only after its queue has been started.
        PrepareAllBackups();
        ProgressPanelMessage(47);
        FILEGRP::MaintainAllGroups('*', ArchiveNow(kConvLocal));
        ProgressPanelMessage(48);
        StartAllDatabases();
        ProgressPanelMessage(49);
        PrepareAllVariables();
        result = 0;
    } while (false);

    // The delayed API diagnostics are switched on whatever the result of the start.
    if (Settings().delayed_api_diag.Get() != 0) Settings().api_diag.Set(1);
    ProgressPanelMessage(50);
    if (error_count_ != 0) WriteLog(kLevelError, platform::Utf16ToUtf8(texts::MsgW(1)));
    return result;
}

// ---- archive counts -------------------------------------------------------------

void Ini::CountAppended(VarSection* section, char kind) {
    // A kind without a counter index is not counted at all.
    const int index = GrpKindIndexOf(kind);
    if (index < 0) return;
    // Sections of mode 'N' feed only the overall counter; the others count as local too, which the
    // network log obtains as the difference.
    const bool local = section->mode != 'N';
    ++all_counts_[index];
    if (local) ++local_counts_[index];
    if (section->group != nullptr) section->group->CountArchive(kind, local);
}

namespace {

// Counters in the order of the count lines: D, M, Y, H, B, P.
constexpr int kLineOrder[6] = {kGrpD, kGrpM, kGrpY, kGrpH, kGrpB, kGrpP};

}  // namespace

void Ini::LogLocalArchiveCounts() {
    uint32_t c[6], sum = 0;
    for (int i = 0; i < 6; ++i) sum += c[i] = local_counts_[kLineOrder[i]];
    // Nothing is logged when no local archive was declared, neither the totals nor any group line.
    if (sum == 0) return;
    WriteLog(kLevelWarning, platform::Utf16ToUtf8(platform::FormatW(
                                texts::MsgW(151), c[0], c[1], c[2], c[3], c[4], c[5], sum)));
    FileLock lock;
    for (GRP* g : GRP::All()) {
        // Remote raw groups are left out of the local per-group lines; groups with nothing local
        // are skipped as well.
        if (g->IsRemoteRaw()) continue;
        uint32_t n[6], total = 0;
        for (int i = 0; i < 6; ++i) total += n[i] = g->LocalCount(kLineOrder[i]);
        if (total == 0) continue;
        WriteLog(kLevelWarning,
                 platform::Utf16ToUtf8(platform::FormatW(
                     texts::MsgW(153), g->FullName(), g->Master() ? "Master" : "Slave", n[0], n[1],
                     n[2], n[3], n[4], n[5], total)));
    }
}

void Ini::LogNetworkArchiveCounts() {
    uint32_t c[6], sum = 0;
    for (int i = 0; i < 6; ++i)
        sum += c[i] = all_counts_[kLineOrder[i]] - local_counts_[kLineOrder[i]];
    if (sum == 0) return;
    WriteLog(kLevelWarning, platform::Utf16ToUtf8(platform::FormatW(
                                texts::MsgW(152), c[0], c[1], c[2], c[3], c[4], c[5], sum)));
    FileLock lock;
    for (GRP* g : GRP::All()) {
        uint32_t n[6], total = 0;
        for (int i = 0; i < 6; ++i)
            total += n[i] = g->AllCount(kLineOrder[i]) - g->LocalCount(kLineOrder[i]);
        if (total == 0) continue;
        WriteLog(kLevelWarning, platform::Utf16ToUtf8(platform::FormatW(
                                    texts::MsgW(154), g->FullName(), n[0], n[1], n[2], n[3],
                                    n[4], n[5], total)));
    }
}

// ---- preparation of the variables -------------------------------------------------

void Ini::PrepareAllVariables() {
    std::vector<VAR*> vars;
    {
        DataLock data;
        // Only the variable pointers are gathered under the data lock; each variable is then
        // prepared outside it.
        for (GRP* g : GRP::All()) vars.insert(vars.end(), g->Vars().begin(), g->Vars().end());
    }
    variable_total_ = static_cast<int32_t>(vars.size());
    for (VAR* v : vars) {
        // The file lock comes first: the walk's data lock is not held here.
        FileLock lock;
        // Variables whose registration failed are neither prepared nor counted in the progress
        // figure.
        if (v->RegFailed()) continue;
        ++prepared_count_;
        const int32_t r = v->Prepare();
        // Progress is shown at most once a second, with the group's name and how many of the total
        // are done.
        if (ProgressDue(1000)) {
            DisplayProgressMessage(16, v->Group() != nullptr ? v->Group()->NameA() : std::string(),
                                   prepared_count_, variable_total_);
        }
        if (r >= 0) continue;
        char b1[16], b2[16];
        // The preparation's negative results map to messages: -124 a type mismatch (163), -119 an
        // unknown kind (161), anything else the code itself (165).
        if (r == -124) {
            IniErrF(163, VarDescr(v), TypeName(v->TypeCode(), b1, sizeof b1),
                    TypeName(v->TypeCode(), b2, sizeof b2));
        } else if (r == -119) {
            IniErrF(161, v->Kind(), v->NameA());
        } else {
            IniErrF(165, r, VarDescr(v));
        }
    }
}

// ---- conditions files -------------------------------------------------------------

void Ini::ReadConditionsFiles() {
    // The list is processed front first, and each name is removed after its turn whether its file
    // was read or refused.
    while (!conditions_files_.empty()) {
        current_conditions_file_ = conditions_files_.front();
        // A name must fit the entry of 512 characters with its end.
        if (current_conditions_file_.size() > kCondNameMax) {
            IniErrF(139, current_conditions_file_);
        } else {
            ReadConditionsFile(current_conditions_file_);
        }
        conditions_files_.erase(conditions_files_.begin());
    }
}

int32_t Ini::ReadConditionsFile(const std::string& name) {
    std::string text;
    std::string path = XExpandUNCFileName(name);
    bool ok = ReadWholeFile(path, &text);
    // A name that cannot be opened as given is tried once more relative to the configuration
    // file's folder.
    if (!ok && !config_dir_.empty()) {
        path = BremConfig::ExpandPath(config_dir_, name);
        ok = ReadWholeFile(path, &text);
    }
    if (!ok) {
        IniErrF(139, name);
        return -1;
    }
    ProgressPanelMessage(140, name);
    size_t pos = 0;
    int32_t number = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        // Blank lines are skipped but still counted, so messages give the line number as it
        // appears in the file.
        ++number;
        // A CR before the LF is dropped, so files with either line end read the same.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (TrimText(line).empty()) continue;
        where_ = Where(path, number);
        const std::u16string wide = platform::Utf8ToUtf16(line);
        // The limit applies to UTF-16 units after conversion: a line of 1500 units is refused, and
        // the message shows its units 1023 to 1499.
        if (wide.size() > kCondLineMax) {
            // Refused whole: what a cut would leave is another condition.
            IniErrF(98, wide.substr(kCondLineMax, kCondLineMax));
        } else {
            CND::Declare(wide);
        }
        where_.clear();
    }
    return 0;
}

// ---- variables sections ------------------------------------------------------------

int32_t Ini::ReadVariablesSections() {
    while (!var_sections_.empty()) {
        VarSection& section = var_sections_.front();
        current_definition_file_ = section.file_name;
        current_section_ = &section;
        // A section that cannot be started, or has no group, ends the whole reading with -1 and
        // stays at the front of the list.
        if (!StartSection(&section) || section.group == nullptr) return -1;
        OpenSource(section.file_name);
        const char* mode_text = nullptr;
        std::u16string head(texts::MsgW(131));
        switch (section.mode) {
            case 'W': head += std::u16string(texts::MsgW(132)); break;
            case 'R': head += std::u16string(texts::MsgW(133)); break;
            case 'N': head += std::u16string(texts::MsgW(134)); break;
            default: mode_text = "???"; break;
        }
        if (mode_text != nullptr) head += platform::Utf8ToUtf16(mode_text);
        head += platform::FormatW(texts::MsgW(135), section.group_name, section.file_name);
        WriteLog(kLevelStack, platform::Utf16ToUtf8(head));
        // A section naming a database binds that queue to its group, and the queue takes the
        // group's master role; an unknown name gives the group an empty queue.
        if (!section.database.empty()) {
            PDBQUEUE queue = FindDatabase(section.database);
            section.group->SetDbQueue(queue);
            if (queue) queue->SetMaster(section.group->Master());
        }
        const int32_t r = ReadDefinitionFile(&section);
        // A missing or empty file fails the whole start; any other result, a read error included,
        // moves on to the next section.
        if (r == -2) return -1;  // not opened or empty
        var_sections_.erase(var_sections_.begin());
    }
    return 0;
}

int32_t Ini::ReadDefinitionFile(VarSection* section) {
    const std::string expanded = XExpandUNCFileName(section->file_name);
    std::error_code ec;
    const auto size = std::filesystem::file_size(expanded, ec);
    std::ifstream in(expanded, std::ios::binary);
    // An empty file is reported just like one that cannot be opened.
    if (ec || size == 0 || !in) {
        IniErrF(136, expanded);
        return -2;
    }
    ProgressPanelMessage(138, section->file_name);
    // The lexer reads the file through the reader's file hook, 512 bytes at
    // a time, each read under the file and data locks.
    char buffer[512];
    size_t fill = 0, index = 0;
    bool last = false;
    // The hook hands the lexer one byte per call: 0 at the end, -1 on a read error; a short read
    // marks the last block so that no further read is tried.
    SetFileReader([&]() -> int32_t {
        for (;;) {
            while (index < fill) {
                const unsigned char c = static_cast<unsigned char>(buffer[index++]);
                if (c != 0) return c;  // NUL bytes are skipped
            }
            if (last) return 0;
            FileLock lock;
            in.read(buffer, sizeof buffer);
            if (in.bad()) return -1;
            fill = static_cast<size_t>(in.gcount());
            index = 0;
            if (fill < sizeof buffer) last = true;
            if (fill == 0) return 0;
        }
    });
    const int32_t r = ReadDefinitions(section);
    // The hook refers to this function's buffer and stream, so it must be removed before they go
    // out of scope.
    SetFileReader(nullptr);
    return r;
}

int32_t Ini::ReadDefinitions(VarSection* section) {
    // Without a section the definitions come from the VarBase interface, not from a file.
    if (section == nullptr) return ReadDatabaseDefinitions();
    current_record_ = DefaultRecord();
    for (;;) {
        int32_t c = GetChar();
        while (c >= 1 && c != '\n') c = GetChar();
        if (c == 0) return 0;
        if (c < 0) {
            IniErrF(121);
            return -1;
        }
        // Errors of this line name the file and the line; the line's end
        // has not been read yet.
        where_ = Where(source_name_, line_);
        // Reads at most kLineMax characters, stopping before the line end.
        ReadSet("^\n", kLineMax);
        std::string line = Token();
        ++definitions_read_;
        const int32_t next = GetChar();
        UngetChar(next);
        // Anything other than a line end or the file's end after a full read means the line was
        // longer than kLineMax.
        if (next >= 1 && next != '\n') {
            // Longer than a line may be: the whole line is refused, never cut
            // into a shorter definition.
            ReadSet("^\n", kLineMax);
            IniErrF(98, Token());
            // Drains the rest of the long line chunk by chunk; a chunk shorter than kLineMax is
            // the last one.
            while (ReadSet("^\n", kLineMax) == kLineMax) {
            }
            // The message names the definition by the text before its first comma.
            const std::string name = TrimText(line.substr(0, line.find(',')));
            IniErrF(120, name, static_cast<char>(current_record_.GetKind()));
            where_.clear();
            continue;
        }
        DefinitionLine(section, platform::Utf8ToUtf16(line));
        where_.clear();
    }
}

int32_t Ini::ReadDatabaseDefinitions() {
    VarBase base;
    // Without the interface there is nothing to read; this is logged but not counted as a
    // configuration error.
    if (!base.HasInterface()) {
        WriteLog(kLevelError, platform::Utf16ToUtf8(texts::MsgW(17)));
        return 0;
    }
    variable_total_ = base.Count();
    std::u16string name, archive, pars;
    int32_t read = 1;
    // The first call starts the walk (true); later calls fetch the next record (false).
    int32_t step = base.ReadVariables(&name, &archive, &pars, true);
    while (step == 0) {
        // The first record never shows progress; after that, at most one message a second.
        if (read > 1 && ProgressDue(1000)) DisplayProgressMessage(15, name, read, variable_total_);
        name = TrimW(name);
        archive = TrimW(archive);
        pars = TrimW(pars);
        std::u16string set;
        if (!pars.empty()) {
            const size_t semi = pars.find(u';');
            set = TrimW(pars.substr(0, semi));
            // A parameter text holds sets split by ';', each taken in turn for the same name and
            // archive: "a;b" gives the set "a", keeping "b"; the next pass gives "b" and leaves
            // nothing.
            pars = semi == std::u16string::npos ? std::u16string() : TrimW(pars.substr(semi + 1));
        }
        if (!set.empty()) {
            const std::string group = platform::Utf16ToUtf8(archive);
            VarSection* section = SectionForGroup(group);
            if (section == nullptr) {
                // The archive text names the group; with no section for that group the record is
                // reported and skipped.
                IniErrF(28, archive, name);
            } else {
                DefinitionLine(section, name + u"," + set);
            }
        }
        // A new record is fetched only once every set of the current one has been used.
        if (pars.empty()) {
            step = base.ReadVariables(&name, &archive, &pars, false);
            ++read;
        }
    }
    return 0;
}

// ---- definition lines -----------------------------------------------------------

void Ini::DefinitionLine(VarSection* section, std::u16string_view text) {
    const std::u16string line = TrimW(text);
    if (line.empty()) return;
    ArcVarPars pars(line);
    // Fields the line leaves out keep the values of the current default record.
    ArcVarConfig rec = current_record_;
    rec.SetName(pars.name);
    const std::string name = platform::Utf16ToUtf8(pars.name);
    char kind = static_cast<char>(rec.GetKind());
    bool rejected = false;
    GRP* group = section != nullptr ? section->group : nullptr;
    // A raw group with a network link uses that link's pack version; any other group uses the
    // default one.
    const int16_t pack = group != nullptr && group->IsRaw() && group->Net() != nullptr
                             ? group->Net()->packVersion
                             : DefaultPackVersion();
    // A field given but not valid rejects the whole definition, with its message.
    auto invalid = [&](const auto& field, int message) {
        if (field.valid) return false;
        IniErrF(message, name, kind);
        rejected = true;
        return true;
    };
    do {
        // Below pack version 2, a name longer than kNameMax is refused.
        if (pack < 2 && pars.name.size() > kNameMax) {
            IniErrF(100, name, static_cast<uint32_t>(kNameMax));
            rejected = true;
            break;
        }
        // A line named "*" starts from the built-in defaults, so its fields alone become the new
        // defaults.
        if (pars.name == u"*") rec = DefaultRecord();
        if (!pars.kind.empty()) {
            // The kind field must be a single letter after trimming.
            if (TrimW(pars.kind).size() > 1) {
                IniErrF(101, pars.kind);
                rejected = true;
                break;
            }
            const char16_t k = pars.KindLetter();
            // A letter outside ASCII shows as '?' in the messages.
            kind = k < 0x80 ? static_cast<char>(k) : '?';
            if (std::u16string_view(u"DMYHBP").find(k) == std::u16string_view::npos) {
                // No group keeps files of an unknown kind: its values would
                // be dropped at run time.
                IniErrF(161, kind, name);
                rejected = true;
                break;
            }
            rec.SetKind(static_cast<uint8_t>(kind));
        }
        if (pars.interval.Given()) {
            if (invalid(pars.interval, 102)) break;
            int32_t v = pars.interval.span;
            // An interval out of range is clamped and reported, not refused: 0 becomes 1 and 90000
            // becomes 86400.
            if (v < 1) {
                IniErrF(103, name, kind, "1s");
                v = 1;
            } else if (v > 86400) {
                IniErrF(103, name, kind, "24h");
                v = 86400;
            }
            rec.SetInterval(static_cast<uint32_t>(v));
        }
        if (pars.period.Given()) {
            if (invalid(pars.period, 104)) break;
            rec.SetPeriod(static_cast<uint32_t>(pars.period.span));
        }
        if (pars.count.Given()) {
            if (invalid(pars.count, 105)) break;
            // A count outside 1 to 65535 falls back to the current default count.
            if (pars.count.span < 1 || pars.count.span > 65535) {
                IniErrF(106, name, kind, 65535u, static_cast<uint32_t>(current_record_.GetCount()));
                rec.SetCount(current_record_.GetCount());
            } else {
                rec.SetCount(static_cast<uint16_t>(pars.count.span));
            }
        }
        if (pars.number.Given()) {
            if (invalid(pars.number, 107)) break;
            rec.SetNumber(pars.number.value);
        }
        if (pars.attr.Given()) {
            if (!pars.attr.valid) {
                IniErrF(111, pars.attr.text, name, kind);
                rejected = true;
                break;
            }
            // The given attributes are combined with those the record already holds.
            rec.SetAttributes(pars.attr.Flags(rec.GetAttributes()));
        }
        if (!pars.condition.empty()) {
            const std::u16string cond = CND::FromExpression(pars.condition);
            // The condition's name, as CND::FromExpression gives it, must fit kNameMax.
            if (cond.size() > kNameMax) {
                IniErrF(108, cond, static_cast<uint32_t>(kNameMax));
                rejected = true;
                break;
            }
            rec.SetCondition(cond);
        }
        if (pars.spanA.Given()) {
            if (invalid(pars.spanA, 109)) break;
            rec.SetSpanA(static_cast<uint32_t>(pars.spanA.span));
        }
        if (pars.spanB.Given()) {
            if (invalid(pars.spanB, 110)) break;
            rec.SetSpanB(static_cast<uint32_t>(pars.spanB.span));
        }
    } while (false);
    // A refused field or a failed append both end in message 120 for the definition.
    if (rejected || AppendVariable(section, rec) != 1) IniErrF(120, name, kind);
}

int32_t Ini::AppendVariable(VarSection* section, const ArcVarConfig& given) {
    ArcVarConfig rec = given;
    // A count larger than the interval is cut to it: interval 10 with count 60 keeps 10.
    if (rec.GetCount() > rec.GetInterval()) rec.SetCount(static_cast<uint16_t>(rec.GetInterval()));
    rec.flags = 0;
    // A "*" record only becomes the new default for the lines that follow; it creates no variable
    // and needs no section.
    if (rec.GetName() == u"*") {
        current_record_ = rec;
        return 1;
    }
    if (section == nullptr) return 0;
    const char kind = static_cast<char>(rec.GetKind());
    GRP* group = section->group;
    if (kind == 'P' && section->mode == 'W') {
        // The way that works is not obvious from the refusal alone: the
        // message names the group and how to declare one that takes P.
        IniErrF(112, section->group_name);
        return 0;
    }
    // B and P archives need a database queue on their group unless the section is of mode 'N'.
    if ((kind == 'B' || kind == 'P') && (group == nullptr || !group->DbQueue()) &&
        section->mode != 'N') {
        IniErrF(29, kind);
        return 0;
    }
    VAR* var = nullptr;
    const int32_t r = VAR::CreateVar(&rec, &var, group, section->mode);
    const std::string name = platform::Utf16ToUtf8(rec.GetName());
    // Any non-negative result is success; each known negative code has its own message, and an
    // unknown one falls back to 119.
    switch (r >= 0 ? 0 : r) {
        case 0: break;
        case -113: IniErrF(240); return 0;
        case -110: IniErrF(113, kind, name); return 0;
        case -132: IniErrF(115, name); return 0;
        case -133: IniErrF(116, name); return 0;
        case -10001: IniErrF(117, name, kind); return 0;
        case -10002: IniErrF(118, name, kind); return 0;
        default: IniErrF(119, name, kind); return 0;
    }
    CountAppended(section, kind);
    // A variable of kind 0 is marked as failed, which keeps it out of PrepareAllVariables.
    if (kind == 0 && var != nullptr) var->MarkRegFailed();
    return 1;
}

}  // namespace kelda
