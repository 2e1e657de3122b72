// The program's messages: 346 numbered texts, each in Polish, English and
// Russian, in an 8-bit form (UTF-8 in this port) and a UTF-16 form. The
// tables are compile-time data; only the choice of the current table changes.
//
// Reading message i: MsgW(i) or MsgA(i), or MessageTexts().W(i) / .A(i). A
// read costs one atomic load of the current table and one slot; the views
// point into static storage and stay valid for the life of the process, so a
// reader that loaded the table just before a language switch finishes with the
// old language's text, complete.
//
// Thread safety: the tables are never written; the current-table pointer is
// atomic, so the language may be switched while other threads read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "texts/Lang.h"

namespace texts {

constexpr int kMessageCount = 346;

// One language's message table.
struct KELDA_TXT {
    std::array<std::string_view, kMessageCount> ansi;    // 8-bit (UTF-8) form
    std::array<std::u16string_view, kMessageCount> uni;  // UTF-16 form
};

// The three tables.
const KELDA_TXT& KeldaPl();
const KELDA_TXT& KeldaEn();
const KELDA_TXT& KeldaRu();

// The table for a language id: Polish for 21, Russian for 25, English for
// every other id.
const KELDA_TXT& TableFor(uint32_t id);

// The message table object: a LANGUAGE whose setting switches the current
// table. The language part keeps the id it was given even when the messages
// fall back to English (id 7 "de" reads English messages).
class KELDA_TEXTS : public LANGUAGE {
public:
    // The user's locale language, its table current.
    KELDA_TEXTS();

    const KELDA_TXT& Current() const { return *current_.load(std::memory_order_acquire); }
    // Message i in the current language; an empty text for i outside 0..345.
    std::u16string_view W(int i) const;
    std::string_view A(int i) const;

protected:
    void OnLanguageChanged(uint32_t id) override { SetLanguage(id); }

private:
    void SetLanguage(uint32_t id) { current_.store(&TableFor(id), std::memory_order_release); }

    std::atomic<const KELDA_TXT*> current_;
};

// The process-wide message table, built on first use.
KELDA_TEXTS& MessageTexts();

inline std::u16string_view MsgW(int i) {
    return MessageTexts().W(i);
}
inline std::string_view MsgA(int i) {
    return MessageTexts().A(i);
}

// The lost-messages line (message 269) for a count n, with the plural suffix
// of message 270 for n == 1 and of message 271 otherwise, in the current
// language.
std::u16string MissedMessagesText(int32_t n);

// The name of a time convention (narrow text): 331 "None" for 0, 329 "Local"
// for 4, 328 "UTC" for 8, 330 "Original" for 12, 332 "Unknown" otherwise.
std::string_view TimeConventionName(uint8_t convention);

}  // namespace texts
