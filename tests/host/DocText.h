// The user documents of the tree (README.md, docs/configuration.md) as the
// tests read them: a section under its heading, the files of a worked
// example (```ini blocks whose first line is a comment naming the file), the
// indented blocks, and the backticked spans.
#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace doc_test {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The text from the heading line (e.g. "## Database archives") up to the
// next heading of the same or a higher level; empty when there is none.
inline std::string Section(const std::string& text, const std::string& heading) {
    size_t at = text.find("\n" + heading + "\n");
    if (at == std::string::npos) return {};
    ++at;
    const std::string level = heading.substr(0, heading.find(' ') + 1);
    size_t end = at + heading.size();
    for (;;) {
        end = text.find("\n#", end);
        if (end == std::string::npos) return text.substr(at);
        const size_t hashes = text.find_first_not_of('#', end + 1) - (end + 1);
        if (hashes <= level.size() - 1 && text[end + 1 + hashes] == ' ') break;
        ++end;
    }
    return text.substr(at, end + 1 - at);
}

// The files of a worked example: its ```ini blocks whose first line is a
// comment naming the file, by that name.
inline std::map<std::string, std::string> IniFiles(const std::string& text) {
    std::map<std::string, std::string> files;
    static const std::regex block("```ini\n([;#] ([A-Za-z0-9_.]+)\n[^`]*)```");
    for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it)
        files[(*it)[2]] = (*it)[1];
    return files;
}

// The indented blocks (lines of four blanks after a blank line, outside
// ``` blocks), each as its lines without the indent.
inline std::vector<std::vector<std::string>> IndentedBlocks(const std::string& text) {
    std::vector<std::vector<std::string>> blocks;
    std::istringstream in(text);
    bool fenced = false, blank = true, inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        const bool indented = !fenced && line.rfind("    ", 0) == 0 && !Trim(line).empty();
        if (indented && !inside && blank) {
            blocks.emplace_back();
            inside = true;
        }
        inside = inside && indented;
        if (inside) blocks.back().push_back(line.substr(4));
        blank = Trim(line).empty();
    }
    return blocks;
}

// The backticked spans outside ``` blocks and indented blocks; a span that
// runs over a line end has the line end and the blanks around it as one
// blank. Spans of a table cell keep their "\|" as "|".
inline std::vector<std::string> Spans(const std::string& text) {
    std::string prose;
    std::istringstream in(text);
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            fenced = !fenced;
            continue;
        }
        if (fenced || line.rfind("    ", 0) == 0) {
            prose += "\n\n";  // a span never runs into a block
            continue;
        }
        prose += line + "\n";
    }
    std::vector<std::string> spans;
    for (size_t at = prose.find('`'); at != std::string::npos; at = prose.find('`', at)) {
        const size_t end = prose.find('`', at + 1);
        if (end == std::string::npos) break;
        std::string span = prose.substr(at + 1, end - at - 1);
        at = end + 1;
        if (span.find("\n\n") != std::string::npos) continue;  // not one span
        std::string joined;
        for (size_t i = 0; i < span.size(); ++i) {
            if (span[i] == '\n') {
                while (!joined.empty() && joined.back() == ' ')
                    joined.pop_back();
                joined += ' ';
                while (i + 1 < span.size() && span[i + 1] == ' ')
                    ++i;
            } else if (span[i] == '\\' && i + 1 < span.size() && span[i + 1] == '|') {
                joined += '|';
                ++i;
            } else {
                joined += span[i];
            }
        }
        spans.push_back(joined);
    }
    return spans;
}

}  // namespace doc_test
