// The language in which the program speaks to its users: a primary language
// id in the platform's numbering (9 English, 21 Polish, 25 Russian; 1 to 32)
// and its two-letter code. It starts from the user's locale; the start-up may
// set it from the host's two-letter language code. Every setting is announced
// through OnLanguageChanged, which the message table overrides to switch its
// current table.
//
// Thread safety: the id is one atomic word; readers on any thread may read it
// while the start-up thread sets it, and always see a valid id. The code is
// derived from the id, so the two always agree.
#pragma once

#include <atomic>
#include <cstdint>

namespace texts {

constexpr uint32_t kLangEnglish = 9;
constexpr uint32_t kLangPolish = 21;
constexpr uint32_t kLangRussian = 25;
constexpr uint32_t kLangMaxId = 32;

class LANGUAGE {
public:
    // Takes the language of the user's locale (English when it has no id).
    LANGUAGE();
    virtual ~LANGUAGE() = default;
    LANGUAGE(const LANGUAGE&) = delete;
    LANGUAGE& operator=(const LANGUAGE&) = delete;

    // Selects by a two-letter code; only the first two characters count,
    // compared without regard to case; a code that matches no language (or a
    // null or short one) selects English. Notifies once.
    void SetByCode(const char* code);
    // Selects by id; an id outside 1..32 selects English. Notifies once.
    void SetById(int32_t id);

    // The start-up's setting from the host's language query. When the query
    // failed (or gave no text) the current language is kept and nothing is
    // notified: the out-parameter of a failed query holds nothing to trust.
    // Returns true when the language was set.
    bool SetFromHostQuery(bool query_succeeded, const char* code);

    // The selected primary language id, 1 to 32.
    uint32_t Id() const { return id_.load(std::memory_order_acquire); }
    // The two-letter code of the selected language ("en", "pl", ...).
    const char* Code() const { return CodeOf(static_cast<int32_t>(Id())); }
    // The full platform language identifier (sublanguage 1): id | 0x400.
    uint32_t FullLanguageId() const { return Id() | 0x400u; }

    // The id when it lies in 1..32, else 9.
    static uint32_t ValidId(int32_t id);
    // The code of ValidId(id).
    static const char* CodeOf(int32_t id);
    // The id of a two-letter code, else 9.
    static uint32_t IdFromCode(const char* code);
    // The primary language id of the user's locale (LC_ALL, LC_MESSAGES, then
    // LANG); 0 when it names no language of the table.
    static uint32_t LocaleLanguageId();
    // The same for one locale name such as "pl_PL.UTF-8"; 0 for "C", "POSIX",
    // an empty name or a language outside the table. Languages the platform
    // numbers with another row's id take that id ("he" 13, "nb" and "nn" 20,
    // "hr", "sr" and "bs" 26, "mo" 24).
    static uint32_t LanguageIdOfLocale(const char* locale_name);

protected:
    // Called at the end of every setting with the new id (already stored).
    // The constructor's own setting reaches only this empty version: a
    // derived class applies Id() at the end of its own constructor.
    virtual void OnLanguageChanged(uint32_t /*id*/) {}

private:
    void Select(uint32_t id);

    std::atomic<uint32_t> id_{kLangEnglish};
};

}  // namespace texts
