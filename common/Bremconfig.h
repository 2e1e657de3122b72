// BremConfig: where the product family is installed and where its
// configuration and logs live, gathered once, plus the program's own small
// settings file (a name=value list in UTF-8, named after the host executable
// with the extension ".cfg", in a per-user data directory), loaded at
// construction and saved at destruction.
//
// The registry values come from the read-only INI file of platform/Registry
// (key "Software\Trevo\Brem": "Product", "App Directory", "Cfg Directory";
// key "Software\Trevo\Log": "LogPath"); the special folders are the XDG ones.
// A value that cannot be read leaves its field at the start value ("Brem" for
// the product, empty for the rest) and construction goes on.
//
// Directory fields end with '/'. Not thread-safe: one owner at start-up.
#pragma once

#include <string>
#include <vector>

namespace kelda {

class BremConfig {
public:
    // fileName names the settings file inside the program data directory;
    // empty means the host executable's base name with ".cfg".
    explicit BremConfig(const std::string& fileName = std::string());
    // Saves the settings list, unless loading an existing file failed: a
    // file we could not read is never replaced by an empty or partial list.
    ~BremConfig();
    BremConfig(const BremConfig&) = delete;
    BremConfig& operator=(const BremConfig&) = delete;

    const std::string& Product() const { return product_; }
    const std::string& ComputerName() const { return computer_name_; }
    const std::string& ProgramDataDirectory() const { return program_data_dir_; }
    const std::string& ConfigFileName() const { return config_file_; }
    const std::string& AppDirectory() const { return app_dir_; }
    const std::string& CfgDirectory() const { return cfg_dir_; }
    const std::string& LogDirectory() const { return log_dir_; }
    const std::string& AppDataFolder() const { return app_data_; }
    const std::string& LocalAppDataFolder() const { return local_app_data_; }

    // The settings file's lines.
    std::vector<std::string>& Lines() { return lines_; }
    // The value of the first "name=value" line of that name (exact match), or
    // an empty text.
    std::string Value(const std::string& name) const;
    // Replaces the first line of that name, or appends one.
    void SetValue(const std::string& name, const std::string& value);
    // False when an existing settings file could not be loaded.
    bool Loaded() const { return load_ok_; }

    // Trims the path; empty stays empty; '\' is read as '/'; a path that is
    // neither absolute ('/' first) nor in drive form ("X:...") is taken
    // relative to the configuration directory; the result is made absolute
    // and normalised. Cannot fail.
    std::string ExpandPath(const std::string& path) const { return ExpandPath(cfg_dir_, path); }
    // The same relative to the given configuration directory.
    static std::string ExpandPath(const std::string& cfgDirectory, const std::string& path);

    // Saves the list now. Returns 0 or a negative status (-1 no file name,
    // -2 refused because loading failed, -3 write error).
    int Save() const;

private:
    void Load();

    std::string product_ = "Brem";
    std::string computer_name_;
    std::string program_data_dir_;
    std::string config_file_;
    std::string app_dir_;
    std::string cfg_dir_;
    std::string log_dir_;
    std::string app_data_;
    std::string local_app_data_;
    std::vector<std::string> lines_;
    bool load_ok_ = true;
};

}  // namespace kelda
