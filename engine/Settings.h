// The run-time settings that the main configuration section sets: switches,
// periods, time-outs, priorities and the configuration version word. One
// process-wide object; the configuration reader writes it at the start and
// (for the diagnostic part) at every reload, every other unit only reads it.
//
// Thread safety: every setting is one atomic word read and written without
// ordering (relaxed): a reload on the data-acquisition thread may change a
// switch while other threads read it, and a reader sees the old or the new
// value, never a torn one. Settings that must change together are not kept
// here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kelda {

// One setting: a value that any thread may read while the reader writes it.
template <class T>
class Setting {
public:
    constexpr explicit Setting(T initial) : value_(initial) {}
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    T Get() const { return value_.load(std::memory_order_relaxed); }
    void Set(T value) { value_.store(value, std::memory_order_relaxed); }

private:
    std::atomic<T> value_;
};

// The configuration version word: one word for the whole library, kept
// with the groups, whose binding and file-group choice read it.
class ConfigVersionSetting {
public:
    explicit ConfigVersionSetting(uint16_t initial);
    ConfigVersionSetting(const ConfigVersionSetting&) = delete;
    ConfigVersionSetting& operator=(const ConfigVersionSetting&) = delete;

    uint16_t Get() const;
    void Set(uint16_t value);
};

// "Not given" of the priority keywords.
constexpr int16_t kPriorityNotGiven = 9999;
// "Not given" of the flush periods before the end of a pass.
constexpr int32_t kPeriodNotGiven = -1;
// "Not given" of the refill's start delay, period and phase.
constexpr int32_t kHistNotGiven = INT32_MIN;

// Thread priority levels of "PriData" ... "PriFill", in keyword order.
enum PriorityLevel : int {
    kPriData,
    kPriFile,
    kPriDisk,
    kPriClient,
    kPriServer,
    kPriBackup,
    kPriDataBase,
    kPriFill,
    kPriorityLevelCount,
};

// Default of "WriteBacklogMB".
constexpr int32_t kWriteBacklogMbDefault = 64;

struct KeldaSettings {
    // The library's own version word, (major << 8) | minor.
    static uint16_t LibraryVersion();

    KeldaSettings();

    // Configuration version word set by "Version"; initially the library's.
    ConfigVersionSetting config_version;

    // ---- diagnostic part (read again at every reload) -------------------------
    Setting<int16_t> refresh_delay_ms{0};  // "RefreshDelay"
    Setting<int32_t> client_data_refresh_rate{0};  // seconds; 0 until configured
    Setting<int32_t> hist_period{kHistNotGiven};               // data-gap refill period (s)
    Setting<int32_t> hist_phase{kHistNotGiven};
    Setting<int32_t> hist_horizon{0};
    Setting<int32_t> find_server_repeat_period{10};
    Setting<int32_t> server_profile_wait{2};
    Setting<int32_t> server_profile_max{10};
    Setting<int32_t> server_profile_repeat{1};
    Setting<int32_t> server_answer_timeout{0};
    Setting<int32_t> save_period{60};                        // seconds
    Setting<int32_t> raw_flush_period_ms{kPeriodNotGiven};   // resolved after a pass
    Setting<int32_t> deza_flush_period_ms{kPeriodNotGiven};  // resolved after a pass
    Setting<int32_t> close_delay_ms{60000};
    // "WriteBacklogMB": memory (MB) that the full buffers waiting for the
    // disk may hold while writes fail; beyond it the oldest are dropped. 0:
    // no bound, a buffer is dropped once its retries are used up.
    Setting<int32_t> write_backlog_mb{kWriteBacklogMbDefault};

    Setting<uint8_t> deza_diag{0};
    Setting<int16_t> deza_diag_level{0};
    Setting<uint8_t> net_deza_diag{0};
    Setting<uint8_t> net_deza_perf{0};
    Setting<uint8_t> net_diag{0};
    Setting<uint8_t> net_debug{0};
    Setting<uint8_t> utc_diag{0};
    Setting<uint8_t> api_diag{0};
    Setting<uint8_t> api_debug{0};
    Setting<uint8_t> chan_diag{0};
    Setting<uint8_t> delayed_api_diag{0};
    Setting<uint8_t> merge_diag{0};
    Setting<uint8_t> hist_diag{0};
    Setting<uint8_t> ext_hist_diag{0};
    Setting<uint8_t> debug_srv_send_data_speed{0};
    Setting<uint8_t> debug_cli_send_data_speed{0};
    Setting<uint8_t> debug_srv_read_performance{0};
    Setting<uint8_t> memory_log{0};
    Setting<uint8_t> performance{0};
    Setting<uint8_t> disk_performance{0};
    Setting<uint8_t> loop_test{0};

    // Fault-injection switches: parsed and stored; the faults are not made.
    Setting<uint8_t> call0{0};
    Setting<uint32_t> call_addr{0};  // "CallAddrMB" x 2^20
    Setting<uint8_t> bad_ret{0};
    Setting<uint8_t> ret_breakpoint_exception{0};
    Setting<uint8_t> bad_sp{0};
    Setting<uint8_t> stack_overflow{0};
    Setting<uint8_t> do_math_error{0};
    Setting<uint8_t> do_exception{0};
    Setting<uint8_t> do_access_violation{0};
    Setting<uint8_t> do_terminate{0};
    Setting<uint8_t> call_br_terminate_exception{0};
    Setting<uint8_t> do_deza_exception{0};
    Setting<uint8_t> do_watchdog{0};
    Setting<uint8_t> do_deadlock{0};
    Setting<uint8_t> do_endless_loop{0};
    Setting<uint8_t> online_test{0};
    Setting<uint8_t> tarnok{0};
    Setting<uint8_t> rw_err{0};
    Setting<int16_t> alloc_error_simulation{0};

    // ---- read at the start only -----------------------------------------------
    Setting<int16_t> aggregate_threads{0};  // 0: automatic
    Setting<uint8_t> aggregate_on_proc0{1};
    Setting<uint8_t> passive_self_continue{1};
    Setting<int16_t> file_naming{-1};
    Setting<int32_t> hist_start{kHistNotGiven};
    Setting<uint8_t> hist_simul{0};
    Setting<uint16_t> status_not_ready{1};
    Setting<uint8_t> simulation{0};
    Setting<uint16_t> simulation_with_brmen{0};
    Setting<int16_t> simulation_type{0};
    Setting<uint8_t> diag_console{0};
    Setting<uint16_t> auto_test{1};
    Setting<uint8_t> diag_dll{0};
    Setting<int32_t> logo_period{0};  // seconds; 0: no logo display
    Setting<int16_t> priority_class{kPriorityNotGiven};
    Setting<int16_t> priority{kPriorityNotGiven};
    std::array<Setting<int16_t>, kPriorityLevelCount> priority_levels{
        Setting<int16_t>{kPriorityNotGiven}, Setting<int16_t>{kPriorityNotGiven},
        Setting<int16_t>{kPriorityNotGiven}, Setting<int16_t>{kPriorityNotGiven},
        Setting<int16_t>{kPriorityNotGiven}, Setting<int16_t>{kPriorityNotGiven},
        Setting<int16_t>{kPriorityNotGiven}, Setting<int16_t>{kPriorityNotGiven}};
    // "Commit = No" raised the background block once; "Commit = Yes" lowers it.
    Setting<uint8_t> commit_raised{0};
    // Debug words watched by "DebugBreakpoint" / "DebugThreadBreakpoint"
    // (bit n: word n). Stored only: hardware breakpoints are a Windows facility.
    Setting<uint8_t> debug_breakpoints{0};
    Setting<uint8_t> debug_thread_breakpoints{0};
};

// The process-wide settings.
KeldaSettings& Settings();

// Test hook: puts every setting back to the value of a new process. Not for
// use while other threads read the settings.
void RestoreSettingsForTest();

}  // namespace kelda
