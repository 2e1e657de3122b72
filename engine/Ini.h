// The configuration reader: one process-wide object that reads the host's
// main configuration section "KELDA" (and the sections it names) through the
// host's configuration service, parses its values, applies the keywords that
// set run-time settings (engine/Settings.h) and hands the declaring keywords
// (archive lists, paths, backups, databases, aggregates) to the units that
// build them, through IniDeclSink.
//
// Parts of the reader:
// - errors: IniErr / IniErrLN format a message of the message table, write it
//   to the program log at level 1 and count it; nothing is thrown.
// - character source and lexer: keyword values (and, once a file reader is
//   installed, definition files) go through one lexer that drops comments and
//   quotes, joins lines ending in '\' and ends every source with line ends.
// - value parsers: yes/no, bounded integers, durations, floats, versions,
//   lines and comma fields; each failure is reported once and answered by a
//   fallback so that reading goes on.
// - sections: loading a section from the host, the main pass over its keys,
//   the diagnostic reset before and the application after each pass, and the
//   reload when the configuration file changes.
//
// Thread safety: the reader is used by one thread at a time: the starting
// thread during the start, then the data-acquisition thread for reloads.
// Results it publishes (settings, trace name sets) are safe to read from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Format.h"
#include "storage/Debcommon.h"
#include "texts/Txt.h"
#include "variables/Arcvarpars.h"
#include "variables/IniErrSink.h"

namespace kelda {

class Ini;
class GRP;

// Keywords whose declarations other units build.
enum class IniDecl : int {
    kDataPath,             // "DataPath": path of the group "KELDA"
    kBackupPath,           // "BackupPath": path of the group "BACKUP"
    kTypeAlias,            // "TypeAlias"
    kBackup,               // "Backup" (arg 1) and "Synchro" (arg 2)
    kBackupPeriod,         // "BackupPeriod"
    kBackupTimeSlice,      // "BackupTimeSlice"
    kDatabaseArchives,     // "BArchives" / "Use"
    kDeZUR,                // "DeZUR"
    kArchiveList,          // "Archives" ...: arg is the mode letter (0, W, S, C, R, M, L, N)
    kMinMergeDays,         // "MinMergeDays"
    kDefaultMinMergeDays,  // "DefaultMinMergeDays"
    kDefaultPackVersion,   // "DefaultPackVersion"
    kPackVersion,          // "PackVersion"
    kTimeConvention,       // "UTCTime" (arg 8), "LocalTime" (arg 4)
    kStoreQuality,         // "StoreGood" ... : arg is the quality (0xC0, 0x40, 0x00, 0xFF)
    kMaster,               // "Master"
    kAggregates,           // "Aggregates"
    kQualityLimits,        // "QualityLimits"
    kDezaArcType,          // "DezaArcType"
};

// What the reader asks of the units above it. The declaring handlers read
// the keyword's value with the reader's parsers (the value is the current
// character source) and report errors with ini.IniErr / ini.IniErrLN. No call
// may throw.
class IniDeclSink {
public:
    virtual ~IniDeclSink() = default;
    // One declaring keyword with its row's argument.
    virtual void Declare(Ini& ini, IniDecl decl, int32_t arg) = 0;
    // One pair of "RemoteReadAccess" ("<NONE>" as second name: no further name).
    virtual void AddReadAccess(const std::string& first, const std::string& second) = 0;
    // After every pass: the two send-speed switches to the existing
    // connections and links, and the trace name sets to the variables.
    virtual void ApplyDiagnostics(bool srv_send_speed, bool cli_send_speed) = 0;
    // "LogFile" configured the log: hand the log callback to the aggregator.
    virtual void LogConfigured() = 0;
};

// One variables section declared by "Variables" and its kin.
struct VarSection {
    std::string file_name;   // as declared, trimmed
    std::string group_name;  // base name of the file, upper-cased, at most 15 characters
    std::string group_key;   // the same (the group registry's key)
    std::string database;    // trimmed and upper-cased; empty when none
    char mode = 0;           // 0 (the group decides), 'W', 'R' or 'N'
    GRP* group = nullptr;    // bound when the section is started
};

class Ini : public IniErrSink {
public:
    Ini();
    ~Ini() override;
    Ini(const Ini&) = delete;
    Ini& operator=(const Ini&) = delete;

    // ---- errors ------------------------------------------------------------

    // Message n of the message table with its arguments, to the log at
    // level 1; the error count rises by 1.
    template <class... A>
    void IniErrF(int message, const A&... args) {
        Report(platform::FormatW(texts::MsgW(message), args...), false);
    }
    // The same with " [key = value]" of the current pair appended.
    template <class... A>
    void IniErrLN(int message, const A&... args) {
        Report(platform::FormatW(texts::MsgW(message), args...), true);
    }
    // The narrow twin of the keyword table: a ready text with the suffix.
    void IniErrLNText(std::string_view text);
    // IniErrSink: the parsers of the variables folder report through this.
    void IniErr(int message, std::u16string_view argument) override;
    void IniErrLN(int message, std::u16string_view argument) override;
    int32_t ErrorCount() const { return error_count_; }

    // ---- current pair and character source ---------------------------------

    // Makes a key and value current: the read index and the pushed-back
    // character are cleared and the lexer starts afresh on the value.
    void SetCurrent(std::string key, std::string value);
    const std::string& CurrentKey() const { return key_; }
    const std::string& CurrentValue() const { return value_; }

    int32_t KeywordDepth() const { return keyword_depth_; }
    void RaiseKeywordMode() { ++keyword_depth_; }
    void LowerKeywordMode() { --keyword_depth_; }
    void SetDatabaseMode(bool on) { database_mode_ = on ? 1 : 0; }

    // The raw reader of file mode: the next byte (1..255), 0 at the end, -1
    // on a read error. Without one, file mode reads an empty file.
    using FileReader = std::function<int32_t()>;
    void SetFileReader(FileReader reader) { file_reader_ = std::move(reader); }

    // Prepares the character source; returns the source name (empty in
    // keyword mode, the expanded file name in file mode).
    std::string OpenSource(const std::string& name);
    // Next raw character: 1..255, 0 at the end, -1 on a read error.
    int32_t ReadSourceChar();
    // Next lexed character: 1..255, 10 for a line end, below 1 at the end.
    int32_t NextFileChar();
    int32_t LineNumber() const { return line_; }

    // ---- value parsers ---------------------------------------------------------

    int32_t GetChar();
    // Stores c in the pushed-back slot; returns what the slot held.
    int32_t UngetChar(int32_t c);
    // Reads up to n characters accepted by the set (null: all; "^xyz": all
    // but x, y, z; "xyz": only x, y, z) into the token buffer; the character
    // that stopped the read is pushed back. Returns the count.
    size_t ReadSet(const char* set, size_t n);
    // The token buffer: the text of the last token read.
    const std::string& Token() const { return token_; }
    // 0 and the number, or -1 and 0. A number outside the 16-bit range is
    // handed on in full (clamped to 32 bits) for GetInt to refuse.
    int32_t ReadShort(int32_t* value);
    // 0 and the number, or -1 and 0 (also for a number beyond 32 bits).
    int32_t ReadLong(int32_t* value);
    int32_t ReadFloat(float* value);
    // 0 when at least one number was read, else -1; a sum beyond 32 bits is
    // a failed read. *seconds gets the sum (0 on failure).
    int32_t ReadTime(int32_t* seconds);
    // A whole text as a duration (the units of ReadTime); false when the text
    // is empty, does not parse or has more after the duration. The current
    // value and read position are kept.
    bool DurationOf(const std::string& text, int32_t* seconds);
    bool ExpectEqual();
    bool SkipComma();
    // The readers of a setting's value: a refused value is reported and the
    // value given as kept (the setting's own, so that a refused line leaves
    // it as it was) is answered.
    int32_t GetYesNo(int32_t kept);
    int16_t GetInt(int16_t kept, int16_t min, int16_t max);
    int32_t GetTime(int32_t kept);
    // A duration after '='; false (reported) when refused, *seconds untouched.
    bool TimeValue(int32_t* seconds);
    std::string GetLine();
    void GetVersion();

    // Cuts the next field off s at the separator (see the .cpp); trims it.
    static std::string NextField(std::string* s, std::string_view separator);
    static std::string NextCommaField(std::string* s) { return NextField(s, ","); }
    // The text without leading and trailing white space (7-bit only).
    static std::string_view TrimBlanks(std::string_view text);
    // The key without '_' and ' ', at any length.
    static std::string NormalizeKey(std::string_view key);
    // True when both, upper-cased, are equal.
    static bool IsKeyword(std::string_view normalised_key, std::string_view keyword);
    // True when a key of the main section, written as a user writes it,
    // names a keyword of the table for a host of that version word.
    static bool KnowsMainKey(std::string_view key, uint16_t host_version);

    // ---- sections and passes -------------------------------------------------

    // Fills the key and value lists from the host's section; a section the
    // host cannot give leaves them as they were.
    void LoadSection(const std::string& name);
    const std::vector<std::u16string>& Keys() const { return keys_; }
    const std::vector<std::u16string>& Values() const { return values_; }

    void ResetDiagnostics();
    // The pass over "KELDA"; start 1 handles every keyword, 0 only the
    // diagnostic part. Returns 1 when the host's version word is 0, else 0.
    int16_t ReadMainSection(int start);
    void ApplyDiagnostics();
    // Re-reads the diagnostic part when the configuration file changed.
    void CheckReload();
    double ConfigTimeStamp() const { return config_time_; }

    // ---- simple keyword handlers -----------------------------------------------

    void VariablesSection(char mode);
    void ConditionsFile();
    void SavePeriod(int selector);
    void FlushMode();
    void HistPeriod();
    void ClientDataRefreshRate();
    void FindServerRepeatPeriod();
    void ServerProfileTimeOut();
    void ServerAnswerTimeOut();
    void RemoteReadAccess();
    void ArchivesNumber();
    void LogFile();
    // input: true for "InputTrace", false for "Debug".
    void TraceName(bool input);
    void ReadTest();
    void Logo();
    void SimulationType();

    // True (and message 20) when the configuration version is at least
    // (major << 8) | minor.
    bool ObsoleteSince(int major, int minor, const std::string& key);
    // Whether the network link library is to be used.
    static bool LinkWanted();
    // Why it is not (the configuration's words), empty when it is.
    static std::string LinkOffReason();
    void SetWorkingDirectory();
    // The full path of a configured directory, ending in '/'.
    std::string ResolvePath(const std::string& path) const;

    // ---- configuration start ---------------------------------------------------

    // Reads the configuration and builds its groups, variables, database
    // queues and backups. 0 when every step succeeded (reported configuration
    // errors included), -1 when a group or the variables sections failed.
    int32_t Start(const std::string& file_name);

    // Message n to the log at level 0x4002 and, while the progress switch is
    // on, "Kelda: " and the text to the host's control panel.
    template <class... A>
    void ProgressPanelMessage(int message, const A&... args) {
        PanelProgress(platform::FormatW(texts::MsgW(message), args...));
    }
    // Message n to the log and the control panel, whatever the switch says.
    template <class... A>
    void DisplayProgressMessage(int message, const A&... args) {
        DisplayProgress(platform::FormatW(texts::MsgW(message), args...));
    }
    // A repeated progress line is due: switch on, host 0x233 or later, and
    // the interval passed (or the tick count wrapped) since the last one.
    bool ProgressDue(uint32_t interval_ms) const;
    void SetProgressSwitch(bool on) { progress_ = on ? 1 : 0; }

    // The group of that name, made when there is none.
    GRP* GetGroup(const std::string& name);
    // Section records by name (upper-cased key); see the .cpp.
    VarSection* FindSection(const std::string& name);
    VarSection* AddSection(const std::string& name);
    bool StartSection(VarSection* section);
    VarSection* SectionForGroup(const std::string& name);

    int32_t ReadVariablesSections();
    // From the section's definition file, or (null) from the variables database.
    int32_t ReadDefinitions(VarSection* section);
    void DefinitionLine(VarSection* section, std::u16string_view line);
    // 1 when the line was accepted.
    int32_t AppendVariable(VarSection* section, const ArcVarConfig& rec);
    void ReadConditionsFiles();
    int32_t ReadConditionsFile(const std::string& name);
    void LogLocalArchiveCounts();
    void LogNetworkArchiveCounts();
    void PrepareAllVariables();

    // The running defaults of the definition lines.
    const ArcVarConfig& CurrentRecord() const { return current_record_; }
    static const ArcVarConfig& DefaultRecord();
    // Declared archives by kind (kGrpH .. kGrpP of variables/Grp.h).
    uint32_t AllCount(int index) const { return all_counts_[index]; }
    uint32_t LocalCount(int index) const { return local_counts_[index]; }
    // The configuration directory, the second place of conditions files.
    void SetConfigDirectory(std::string dir) { config_dir_ = std::move(dir); }
    // Lines reported for the last variables sections read (tests).
    int32_t DefinitionsRead() const { return definitions_read_; }

    // ---- what the passes leave -----------------------------------------------

    void SetDeclSink(IniDeclSink* sink) { sink_ = sink; }
    // Hands a declaring keyword to the sink (nothing without one).
    void Declare(IniDecl decl, int32_t arg);
    const std::vector<VarSection>& VarSections() const { return var_sections_; }
    std::vector<VarSection>& VarSections() { return var_sections_; }
    const std::vector<std::string>& ConditionsFiles() const { return conditions_files_; }
    std::vector<std::string>& ConditionsFiles() { return conditions_files_; }
    bool BackupPathFlag() const { return backup_path_flag_ != 0; }
    int32_t FlushModeValue() const { return flush_mode_; }
    const std::string& LogFileName() const { return log_file_name_; }
    int32_t LogFileSizeLimit() const { return log_file_limit_; }
    const std::string& CurrentDirectory() const { return current_dir_; }
    const std::string& WorkingDirectory() const { return working_dir_; }

private:
    void Report(std::u16string text, bool with_pair);
    // " (file, line n)": where the line being read stands; errors name it.
    static std::string Where(const std::string& file, int32_t line);
    // False when the host's file has no such section.
    bool LoadPairLines(const std::string& section);
    int32_t StartSteps(const std::string& file_name);
    void PanelProgress(const std::u16string& text);
    void DisplayProgress(const std::u16string& text);
    int32_t ReadDefinitionFile(VarSection* section);
    int32_t ReadDatabaseDefinitions();
    void CountAppended(VarSection* section, char kind);
    void HandleMainKey(const std::string& normalised, int start);
    void HandleLogFileValue();
    int32_t ReadLongToken(int64_t* value, bool* overflow);

    int32_t error_count_ = 0;
    IniDeclSink* sink_ = nullptr;

    // Start state.
    std::string config_file_name_;
    uint8_t progress_ = 1;
    uint32_t last_progress_tick_ = 0;
    int32_t prepared_count_ = 0;
    int32_t variable_total_ = 0;
    int32_t definitions_read_ = 0;
    ArcVarConfig current_record_;
    std::string current_conditions_file_;
    std::string current_definition_file_;
    VarSection* current_section_ = nullptr;
    std::vector<std::unique_ptr<VarSection>> sections_;
    uint32_t all_counts_[6] = {};
    uint32_t local_counts_[6] = {};
    std::string config_dir_;

    // Current pair and parser state.
    std::string key_;
    std::string value_;
    size_t value_index_ = 0;
    int32_t pushed_ = 0;
    int32_t keyword_depth_ = 0;
    int32_t database_mode_ = 0;
    std::string token_;

    // Lexer state.
    FileReader file_reader_;
    std::string source_name_;
    int32_t line_ = 0;
    bool reset_ = false;
    int32_t held_ = 0;
    bool held_plain_ = false;  // the held character is returned as it stands
    bool ended_ = false;
    int32_t end_value_ = 0;
    bool end_newline_ = false;
    bool quote_ = false;

    // Section loading.
    std::unique_ptr<char[]> section_buffer_;
    int32_t section_capacity_ = 0;
    std::vector<std::u16string> keys_;
    std::vector<std::u16string> values_;
    // The configuration file's line of every pair (empty when unknown).
    std::vector<int32_t> pair_lines_;
    // Appended to every error while a line of a file is handled.
    std::string where_;
    double config_time_ = 0.0;

    // Trace names of the pass being read; published after the pass.
    NAMESET input_trace_building_;
    NAMESET debug_building_;

    // Results of the handlers.
    std::vector<VarSection> var_sections_;
    std::vector<std::string> conditions_files_;
    uint8_t backup_path_flag_ = 0;
    int32_t flush_mode_ = 0;
    std::string log_file_name_;
    int32_t log_file_limit_ = 0;
    // The configured log file is held by another archive: a start stops.
    bool log_file_refused_ = false;
    std::string current_dir_;
    std::string working_dir_;
};

// The process-wide reader.
Ini& TheIni();

}  // namespace kelda
