/*
 * Maps archive status codes to English and Polish texts, and converts codes to and from 32-bit
 * status words. Fill reads one table row per code and stores each text in the slot that SlotOf
 * computes. This gives one 83-slot array per language inside the single process-wide ErrTextTable.
 * Get picks a language array, folds ranges of codes onto shared slots and returns a text.
 * SetLanguageFromCode switches which array language 0 reads. ErrorToStatus and StatusToError work
 * without the table.
 */
#include "storage/Keldah.h"

namespace kelda {

namespace {

// One source row: a code and both of its texts; Fill takes one text column per language.
struct TextRow {
    int32_t code;
    const char* english;
    const char* polish;
};

// Every assigned code with its two texts. The Polish texts of -1 and -300
// are written "Bład", without the ogonek, as the product has always shown them.
// -123 is an error reported by the watchdog monitor ZAVERAZ.
constexpr TextRow kTexts[] = {
    {-32768, "Unknown error", "Nieznany błąd"},
    {-1, "DOS error", "Bład funkcji DOS"},
    {-300, "B-archives database error", "Bład bazy danych archiwum B"},
    {-9999, "KELDA error", "Błąd KELDAa"},
    {0, "OK", "OK"},
    {1, "No data", "Brak danych"},
    {2, "Attempt to read before archives beginning", "Próba odczytu przed początkiem archiwum"},
    {3, "Attempt to read after archives end", "Próba odczytu poza końcem archiwum"},
    {4, "Gap in archived data", "Dziura w archiwum"},
    {5, "BAD status", "Status BAD"},
    {6, "FAIR status", "Status FAIR"},
    {7, "POOR status", "Status POOR"},
    {8, "End of data block", "Koniec bloku danych"},
    {9, "Data not ready yet", "Danych jeszcze nie sprowadzono"},
    {10, "Pending gap in archived data", "Oczekująca dziura w archiwum"},
    {11, "Refresh display", "Wyświetl od nowa"},
    {12, "There are more data to read", "Jeszcze pozostają dane do odczytu"},
    {13, "Archiving restarted", "Restart archiwizacji"},
    {14, "Gap in archived data lasting after gaps filling algorithm",
     "Dziura w archiwum pozostająca po uzupełnianiu"},
    {15, "Good data from filling algorithm", "Dane pochodzące z wypełniania"},
    {16, "Data calculated in KELDA for interpolation purposes",
     "Dane wyliczone dodatkowo dla ułatwienia interpolacji"},
    {17, "Operation in progress", "Operacja w trakcie wykonywania"},
    {-100, "Not implemented function call", "Wywołanie nie zaimplementowanej funkcji"},
    {-101, "Attempt to read past end of file", "Próba odczytu poza końcem pliku"},
    {-102, "Attempt to change file size failed", "Nieudana próba zmiany rozmiaru pliku"},
    {-103, "Archives file tree overfilled", "Przepełnione drzewo alokacji pliku archiwalnego"},
    {-104, "No variable", "Brak zmiennej"},
    {-105, "No buffer", "Brak bufora"},
    {-106, "Record too big", "Zbyt duży rekord"},
    {-107, "Time out of range", "Nielegalny czas"},
    {-108, "No data error", "Błąd braku danych"},
    {-109, "NULL argument", "Zerowy argument"},
    {-110, "Repeated declaration for the same name", "Powtórzenie deklaracji dla tej samej nazwy"},
    {-111, "Illegal data block identifier", "Nielegalny identyfikator bloku danych"},
    {-112, "Illegal flags byte in archives file",
     "Nielegalna wartość bajtu flag w pliku archiwalnym"},
    {-113, "Allocation error", "Błąd alokacji"},
    {-114, "Data structure assignment error", "Błąd przypisania struktury danych"},
    {-115, "Reference to non opened file", "Odwołanie do nieprzydzielonego pliku"},
    {-116, "Reference to non assigned trend", "Odwołanie do nieprzydzielonego trendu"},
    {-117, "Reference to non assigned variable", "Odwołanie do nieprzydzielonego zmiennej"},
    {-118, "Reference to non assigned data buffer", "Odwołanie do nieprzydzielonego bufora danych"},
    {-119, "Illegal archives type", "Nielegalny typ archiwum"},
    {-120, "Illegal data type", "Nielegalny typ danych"},
    {-121, "Attempt to open already opened channel", "Próba otwarcia już otwartego kanału"},
    {-122, "BRMEN error", "Błąd BRMENa"},
    {-123, "ZAVERAZ error", "Błąd monitora ZAVERAZ"},
    {-124, "Wrong variable type", "Nielegalny typ zmiennej"},
    {-125, "Floating point error", "Błąd zmiennoprzecinkowy"},
    {-126, "Attempt to network for local variable",
     "Próba operacji sieciowej dla zmiennej lokalnej"},
    {-127, "Open failed", "Nieudana próba otwarcia"},
    {-128, "No channel given", "Nie podano kanału"},
    {-129, "Attempt from network to the network variable",
     "Próba odczytu z sieci zmiennej sieciowej"},
    {-130, "BRLINK error", "Błąd BRLINKa"},
    {-131, "User identifier too big", "Zbyt duży identyfikator użytkownika"},
    {-132, "Variable not declared in BRMEN", "Zmienna nie zadeklarowana w BRMEN'ie"},
    {-133, "Scalar variable required", "Wymagana zmienna skalarna"},
    {-134, "Illegal resource name", "Nielegalna nazwa zasobu"},
    {-135, "Illegal archiving mode", "Nielegalny tryb archiwizacji"},
    {-136, "Variable name too long", "Zbyt długa nazwa zmiennej"},
    {-137, "Variable archives already declared", "Archiwum zmiennej już było zadeklarowane"},
    {-138, "Illegal archiving parameters", "Nielegalne wartości parametrów archiwizacji"},
    {-139, "No variable to remove from archiving",
     "Nie znaleziono zmiennej do wyłączenia z archiwizacji"},
    {-140, "No such variable found", "Nie znaleziono takiej zmiennej"},
    {-141, "Illegal change of variable type", "Nielegalna zmiana typu zmiennej"},
    {-142, "Copy error", "Błąd kopiowania"},
    {-143, "No resource assigned", "Brak przypisania zasobu"},
    {-144, "Illegal change of variable UTC", "Nielegalna zmiana UTC zmiennej"},
    {-145, "Time-out", "Time-out"},
    {-146, "Variable does not match", "Zmienna nie zgadza się"},
    {-147, "Unexpected exception", "Nieoczekiwany wyjątek"},
    {-148, "Out of current block", "Koniec bieżącego bloku"},
    {-149, "Version not compatible", "Niezgodna wersja"},
    {-150, "Connection busy", "Połączenie zajęte"},
    {-200, "Illegal function argument", "Nielegalny argument funkcji"},
    {-201, "Illegal function argument No 1", "Nielegalny 1. argument funkcji"},
    {-202, "Illegal function argument No 2", "Nielegalny 2. argument funkcji"},
    {-203, "Illegal function argument No 3", "Nielegalny 3. argument funkcji"},
    {-204, "Illegal function argument No 4", "Nielegalny 4. argument funkcji"},
    {-205, "Illegal function argument No 5", "Nielegalny 5. argument funkcji"},
    {-206, "Illegal function argument No 6", "Nielegalny 6. argument funkcji"},
    {-207, "Illegal function argument No 7", "Nielegalny 7. argument funkcji"},
    {-208, "Illegal function argument No 8", "Nielegalny 8. argument funkcji"},
    {-209, "Illegal function argument No 9", "Nielegalny 9. argument funkcji"},
};
// The row count must equal the slot count; since SlotOf sends these 83 codes to distinct slots 0
// to 82, each slot receives exactly one text.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == ErrTextTable::kSlots);

// Every slot is first set to the empty string, so no entry can be null. Then the two-letter code
// is written and each row's text goes through Set into its code's slot.
void Fill(ErrTextTable::LanguageTable* table, bool polish) {
    for (const char*& text : table->texts)
        text = "";
    table->code[0] = polish ? 'p' : 'e';
    table->code[1] = polish ? 'l' : 'n';
    for (const TextRow& row : kTexts) {
        ErrTextTable::Set(table, row.code, polish ? row.polish : row.english);
    }
}

}  // namespace

// Index 0 must hold English and index 1 Polish, because Get and SetLanguageFromCode index tables_
// that way; English is then made current.
ErrTextTable::ErrTextTable() {
    FillEnglish(&tables_[0]);
    FillPolish(&tables_[1]);
    SetLanguageFromCode("en");
}

// A function-local static, so the table is built on the first call, once even under concurrent
// first calls, and lives until process exit.
ErrTextTable& ErrTextTable::Instance() {
    static ErrTextTable table;
    return table;
}

// Packs the sparse ranges into consecutive slots. The four single codes take 0 to 3, and codes 0
// to 17 take 4 to 21 (5 goes to 9). Codes -100 to -150 take 22 to 72, and -200 to -209 take 73 to
// 82 (-203 goes to 76). Codes such as -99, 18 or -250 give -1.
int ErrTextTable::SlotOf(int32_t code) {
    if (code == -1) return 0;
    if (code == -300) return 1;
    if (code == -9999) return 2;
    if (code == -32768) return 3;
    if (code >= 0 && code <= 17) return code + 4;
    if (code <= -100 && code >= -150) return -code - 78;
    if (code <= -200 && code >= -209) return -code - 127;
    return -1;
}

// The slot check keeps an unassigned code from indexing outside texts.
void ErrTextTable::Set(LanguageTable* table, int32_t code, const char* text) {
    const int slot = SlotOf(code);
    if (slot >= 0) table->texts[slot] = text;
}

void ErrTextTable::FillEnglish(LanguageTable* table) {
    Fill(table, false);
}
void ErrTextTable::FillPolish(LanguageTable* table) {
    Fill(table, true);
}

// Language 0 follows current_, 21 selects Polish, and any other id, including English's 9, selects
// English. Codes then fold onto slots: -50 reads the -1 text and -500 the -300 text, while -250
// and 18 have no slot and give the empty string.
const char* ErrTextTable::Get(int32_t code, uint32_t language) const {
    const LanguageTable& table = language == 0 ? tables_[current_.load(std::memory_order_relaxed)]
                                 : language == kLangPolish ? tables_[1]
                                                           : tables_[0];
    int slot;
    if (code >= -99 && code <= -1) {
        slot = 0;  // every operating-system error shares the text of -1
    } else if (code <= -300) {
        slot = SlotOf(code) >= 0 ? SlotOf(code) : 1;  // -9999, -32768, else the -300 text
    } else {
        slot = SlotOf(code);
    }
    return slot >= 0 ? table.texts[slot] : "";
}

void ErrTextTable::SetLanguageFromCode(std::string_view code) {
    // Only the first two characters count and case is ignored, so "PL", "pl-PL" and "Pl" pick
    // Polish, while "p", an empty view or "en" pick English.
    const bool polish = code.size() >= 2 && (code[0] == 'P' || code[0] == 'p') &&
                        (code[1] == 'L' || code[1] == 'l');
    // current_ indexes tables_, and language_id_ holds the matching id that LanguageId reports;
    // each call stores both.
    current_.store(polish ? 1 : 0, std::memory_order_relaxed);
    language_id_.store(polish ? kLangPolish : kLangEnglish, std::memory_order_relaxed);
}

// Codes 0 and above give 0, and -1 to -99 share one word. For -100 to -150 and -200 to -209, the
// code is subtracted from 0xC004A500 in unsigned arithmetic, so -101 gives 0xC004A565 and -209
// gives 0xC004A5D1. The codes -300 to -399 share one word, and -9999 and below (-32768 included)
// share another. Any other negative code, such as -151 or -5000, falls to the last word.
uint32_t ErrorToStatus(int32_t code) {
    if (code >= 0) return 0;
    if (code >= -99) return 0xC004A5FC;
    if ((code <= -100 && code >= -150) || (code <= -200 && code >= -209)) {
        return 0xC004A500u - static_cast<uint32_t>(code);
    }
    if (code <= -300 && code >= -399) return 0xC004A5FD;
    if (code <= -9999) return 0xC004A5FE;
    return 0xC004A5FF;
}

// The shared words come back as one representative: -50 returns as -1, -350 as -300 and -32768 as
// -9999. The word of unlisted codes, 0xC004A5FF, returns -32768.
int32_t StatusToError(uint32_t status) {
    switch (status) {
        case 0:
            return 0;
        case 0xC004A5FC:
            return -1;
        case 0xC004A5FD:
            return -300;
        case 0xC004A5FE:
            return -9999;
        case 0xC004A5FF:
            return -32768;
        default:
            // Every unmatched word lands here and only its low byte counts, so 0xC004A565 gives
            // -101 and any word yields a code from -255 to 0.
            return -static_cast<int32_t>(status & 0xFF);
    }
}

}  // namespace kelda
