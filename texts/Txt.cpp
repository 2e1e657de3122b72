/*
 * Holds the program's numbered messages in Polish, English and Russian and hands them out by
 * number, both as UTF-8 bytes and as UTF-16. A single catalogue macro expands into a constexpr
 * array of entries. Compile-time checks then prove four things: each entry sits at the index equal
 * to its number, every language uses the same %-placeholders as English, each UTF-16 text decodes
 * from its UTF-8 twin, and English is pure 7-bit text. Each language is then copied into a
 * KELDA_TXT table built by the compiler. TableFor and the three Kelda* functions return those
 * tables directly; the single KELDA_TEXTS object behind MessageTexts keeps the current one, which
 * A and W index with a bounds check and which two formatting helpers read once per call.
 */
#include "texts/Txt.h"

#include "platform/Format.h"

namespace texts {

namespace {

// The message catalogue: number, Polish, English and Russian text. The number
// is an interface of the whole program (every reader names its message by
// number), so entries are never renumbered. Every entry has the same
// placeholders in the same order in its three languages; the compile-time
// checks below hold the file to that.
// clang-format off
#define KELDA_CATALOGUE(X) \
X(0, "Program Archiwizacji Danych", "Data Archiving Program", "Программа архивирования данных") \
X(1, "Błędy inicjalizacji Keldy. Szczegóły w Panelu Sterowania.", "Kelda initialization errors. See Control Panel for more.", "Ошибки инициализации Kelda. Подробности на панели управления.") \
X(2, "Błędna deklaracja numeru wersji pliku ini", "Wrong ini file version declaration", "Неверное объявление версии ini-файла") \
X(3, "Linia", "Line", "Линия ") \
X(4, "dzień", "day", "день") \
X(5, "dni", "days", "дни") \
X(6, "godz", "hour", "час") \
X(7, "godz", "hours", "час") \
X(8, "min", "min", "min") \
X(9, "sek", "sec", "с") \
X(10, "BAZAZMIENNYCH", "VARIABLEBASE", "VARIABLEBASE") \
X(11, "ZESTAWZMIENNYCH", "VARIABLECOLLECTION", "VARIABLECOLLECTION") \
X(12, "Baza Zmiennych", "Variables Database", "База переменных") \
X(13, "Otwieranie Bazy Zmiennych", "Opening Variables Database", "Открытие базы переменных") \
X(14, "Liczenie zmiennych w bazie", "Counting variables in database", "Подсчёт переменных в базе") \
X(15, "Wczytywanie %s z Bazy Zmiennych (%d / %d)", "Reading %s from Variables Database (%d / %d)", "Чтение %s из базы переменных (%d / %d)") \
X(16, "%s: Inicjalizacja zmiennych w pliku - %d / %d", "%s: Initialization of variables in file - %d / %d", "%s: Инициализация переменных в файле - %d / %d") \
X(17, "Błąd dostępu do Bazy Zmiennych", "Variables Database access failed", "Ошибка доступа к базе переменных") \
X(18, "Błąd Bazy Zmiennych: %s", "Variables Database error: %s", "Ошибка базы переменных: %s") \
X(19, "Oczekiwano = po %s", "= expected after %s", "Ожидался знак = после %s") \
X(20, "Przestarzały typ deklaracji: %s", "Obsolete declaration type: %s", "Устаревший тип объявления: %s") \
X(21, "Parametr musi mieć wartość Tak/Nie (podano:%s)", "You must give Yes/No (given:%s)", "Параметр должен иметь значение Да/Нет (указано:%s)") \
X(22, "Nie podano liczby", "No number given", "Не указано число") \
X(23, "Wartość spoza zakresu [%d,%d]", "Value out of range [%d,%d]", "Значение вне диапазона [%d,%d]") \
X(24, "Wartość %lf spoza zakresu [%lf,%lf]", "Value %lf out of range [%lf,%lf]", "Значение %lf вне диапазона [%lf,%lf]") \
X(25, "Błąd w specyfikacji czasu", "Error in time specification", "Ошибка в задании времени") \
X(26, "Błędna wersja struktury pliku: %s", "Wrong file structure version: %s", "Неверная версия структуры файла: %s") \
X(27, "Niedozwolony typ archiwizacji %s", "Illegal archiving type %s", "Недопустимый тип архивирования %s") \
X(28, "Błąd inicjalizacji zasobu %s zmiennej %s", "Initialization error of %s resource of variable %s", "Ошибка инициализации ресурса %s переменной %s") \
X(29, "Archiwizacja typu %c wymaga archiwów DEZUR lub VURIZ", "%c-type archiving needs archives DEZUR or VURIZ", "Архивирование типа %c требует архивов DEZUR или VURIZ") \
X(30, "Nazwa bazy danych %s została już zadeklarowana", "The %s database name has been already declared", "Имя базы данных %s уже объявлено") \
X(31, "Nie podano nazwy zasobu", "No resource name given", "Не указано имя ресурса") \
X(32, "Nieznany zasób: %s", "Unknown resource: %s", "Неизвестный ресурс: %s") \
X(33, "Nazwa zasobu (%s) nie może być dłuższa niż %d znaków", "Resource name (%s) cannot be longer than %d characters", "Имя ресурса (%s) не может быть длиннее %d символов") \
X(34, "Nie podano ścieżki archiwów", "No archives path given", "Не указан путь к архивам") \
X(35, "Ścieżka aliasu (%s) nie może być dłuższa niż %d znaków", "Alias path (%s) cannot be longer than %d characters", "Путь псевдонима (%s) не может быть длиннее %d символов") \
X(36, "Błędny parametr '%s'", "Wrong parameter '%s'", "Неверный параметр '%s'") \
X(37, "Błąd w parametrach opcjonalnych: %s", "Error in optional parameters: %s", "Ошибка в необязательных параметрах: %s") \
X(38, "Wyjątek \"%s\" w parametrach opcjonalnych: %s", "Exception \"%s\" in optional parameters: %s", "Исключение \"%s\" в необязательных параметрах: %s") \
X(39, "Wyjątek \"%s\" pod adresem %p w parametrach opcjonalnych: %s", "Exception \"%s\" at %p in optional parameters: %s", "Исключение \"%s\" по адресу %p в необязательных параметрах: %s") \
X(40, "Niedozwolona opcja bazy danych: %s", "Illegal database option: %s", "Недопустимый параметр базы данных: %s") \
X(41, "Długość nazwy %s przekracza %u znaków", "Length of name %s is greater than %u characters", "Длина имени %s превышает %u символов") \
X(42, "Powtórzona definicja grupy %s", "Repeated %s group definition", "Повторное определение группы %s") \
X(43, "Brak pamięci na bufor ścieżki %s", "No memory for %s path buffer", "Нет памяти для буфера пути %s") \
X(44, "Brak pamięci na grupę zmiennych %s", "No memory for %s variables group", "Нет памяти для группы переменных %s") \
X(45, "Inicjalizacja grup plików archiwów", "Archives file groups initialization", "Инициализация групп файлов архивов") \
X(46, "Inicjalizacja kopii zapasowych archiwów", "Archives backup initialization", "Инициализация резервного копирования архивов") \
X(47, "Przeglądanie plików archiwów", "Archives files scan", "Просмотр файлов архивов") \
X(48, "Inicjalizacja baz danych", "Databases initialization", "Инициализация баз данных") \
X(49, "Inicjalizacja zmiennych", "Initialization of variables", "Инициализация переменных") \
X(50, "Koniec inicjalizacji", "End of initialization", "Конец инициализации") \
X(51, "Koniec wczytywania plików konfiguracyjnych", "End of configuration files loading", "Конец загрузки файлов конфигурации") \
X(52, "Nie zadeklarowano archiwów %s", "No archives %s declared", "Архивы %s не объявлены") \
X(53, "Nie zadeklarowano archiwów STANDARDOWYCH %s", "No STANDARD archives %s declared", "Не объявлены СТАНДАРТНЫЕ архивы %s") \
X(54, "Nie zadeklarowano źródłowych archiwów lokalnych %s", "No source local archives %s declared", "Не объявлены исходные локальные архивы %s") \
X(55, "Nie zadeklarowano docelowych archiwów lokalnych %s", "No destination local archives %s declared", "Не объявлены целевые локальные архивы %s") \
X(56, "Nie zadeklarowano archiwów surowych %s do agregacji", "No raw archives %s declared for aggregation", "Не объявлены первичные архивы %s для агрегации") \
X(57, "Archiwa sieciowe %s nie mogą być agregowane", "Network archives %s cannot be aggregated", "Сетевые архивы %s не могут агрегироваться") \
X(58, "Nie zadeklarowano archiwów STANDARDOWYCH %s do agregacji", "No STANDARD archives %s declared for aggregation", "Не объявлены СТАНДАРТНЫЕ архивы %s для агрегации") \
X(59, "Brak deklaracji typu archiwów %s - przyjęto sieciowe", "%s archives type declaration missing - network assumed", "Нет объявления типа архивов %s - приняты сетевые") \
X(60, "Podwójna deklaracja archiwum %s", "Redeclaration of %s archives", "Повторное объявление архивов %s") \
X(61, "W archiwach tylko do odczytu %s niektóre zmienne zadeklarowano do zapisu", "For read only archives %s some variables are declared for write", "В архивах только для чтения %s некоторые переменные объявлены для записи") \
X(62, "W archiwach sieciowych %s niektóre zmienne zadeklarowano jako lokalne", "For network archives %s some variables are declared as local", "В сетевых архивах %s некоторые переменные объявлены как локальные") \
X(63, "Błąd numeru wersji pliku grupy zmiennych %s", "Error in %s variables group file version number", "Ошибка номера версии файла группы переменных %s") \
X(64, "Niedozwolona ścieżka %s", "Illegal path %s", "Недопустимый путь %s") \
X(65, "Nie można utworzyć folderu %s", "Unable to create folder %s", "Не удаётся создать папку %s") \
X(66, "Nie podano pełnej ścieżki w %s", "No full path given in %s", "Не указан полный путь в %s") \
X(67, "Nie podano okresu zapisu", "No save period given", "Не указан период записи") \
X(68, "Nieznany FLUSH_MODE: %s", "Unknown FLUSH_MODE: %s", "Неизвестный FLUSH_MODE: %s") \
X(69, "Nie podano okresu zatwierdzania (commit)", "No commit period given", "Не указан период фиксации (commit)") \
X(70, "Nie podano okresu uzupełniania braków danych", "No data lacks filling period given", "Не указан период заполнения пропусков данных") \
X(71, "Faza nie może być większa niż okres", "Phase cannot be greater than period", "Фаза не может быть больше периода") \
X(72, "Nie podano fazy", "No phase given", "Не указана фаза") \
X(73, "Nie podano okresu kopiowania plików", "No file copy period given", "Не указан период копирования файлов") \
X(74, "Kwant czasu kopiowania spoza zakresu [1, %u]", "Copy time slice out of range [1, %u]", "Квант времени копирования вне диапазона [1, %u]") \
X(75, "Nie podano kwantu czasu kopiowania", "No copy time slice given", "Не указан квант времени копирования") \
X(76, "Kwant czasu pozostałych wątków spoza zakresu [1, %u]", "Another threads time slice out of range [1, %u]", "Квант времени остальных потоков вне диапазона [1, %u]") \
X(77, "Nie podano kwantu czasu pozostałych wątków", "No another threads time slice given", "Не указан квант времени остальных потоков") \
X(78, "Okres odświeżania danych klienta spoza zakresu [1, %u] s", "Client data refresh rate out of range [1, %u] s", "Период обновления данных клиента вне диапазона [1, %u] с") \
X(79, "Nie podano okresu odświeżania klienta", "No client refresh rate given", "Не указан период обновления клиента") \
X(80, "Okres powtarzania szukania serwera spoza zakresu [1, %u] s", "Find server repeat period out of range [1, %u] s", "Период повтора поиска сервера вне диапазона [1, %u] с") \
X(81, "Nie podano okresu powtarzania szukania serwera", "No find server repeat period given", "Не указан период повтора поиска сервера") \
X(82, "Czas oczekiwania na profil serwera spoza zakresu [1, %u] s", "Server profile wait time out of range [1, %u] s", "Время ожидания профиля сервера вне диапазона [1, %u] с") \
X(83, "Nie podano czasu oczekiwania na profil serwera", "No server profile wait time given", "Не указано время ожидания профиля сервера") \
X(84, "Maks. limit czasu profilu serwera spoza zakresu [%u, %u] s", "Max. server profile time-out out of range [%u, %u] s", "Макс. тайм-аут профиля сервера вне диапазона [%u, %u] с") \
X(85, "Nie podano limitu czasu profilu serwera", "No server profile time-out given", "Не указан тайм-аут профиля сервера") \
X(86, "Okres powtarzania FindServer spoza zakresu [%u, %u] s", "FindServer repeat period out of range [%u, %u] s", "Период повтора FindServer вне диапазона [%u, %u] с") \
X(87, "LinkToServer wymaga >=1 buforów", "LinkToServer needs >=1 buffers", "LinkToServer требует >=1 буферов") \
X(88, "Nie podano liczby buforów LinkToServer", "No LinkToServer buffers number given", "Не указано число буферов LinkToServer") \
X(89, "Nie podano limitu czasu odpowiedzi serwera", "No server answer time-out given", "Не указан тайм-аут ответа сервера") \
X(90, "Nie podano liczby zmiennych", "No number of variables given", "Не указано число переменных") \
X(91, "Nie podano okresu wyświetlania logo", "No logo display period given", "Не указан период показа логотипа") \
X(92, "Nie podano typu symulacji", "No simulation type given", "Не указан тип симуляции") \
X(93, "Błąd odczytu pliku", "File read error", "Ошибка чтения файла") \
X(94, "Niedozwolona nazwa opcji: %s", "Illegal option name: %s", "Недопустимое имя параметра: %s") \
X(95, "Opcja Commit nie jest już dozwolona", "Option Commit is no longer valid", "Параметр Commit больше не действует") \
X(96, " - użyj OkresCommit lub BezCommitNaStarcie", " - use FlushPeriod or NoCommitWhileStart", " - используйте FlushPeriod или NoCommitWhileStart") \
X(97, "Niedozwolona deklaracja", "Illegal declaration", "Недопустимое объявление") \
X(98, "Niedozwolony tekst na końcu linii: %s", "Illegal text at the end of line: %s", "Недопустимый текст в конце строки: %s") \
X(99, "Zbyt wiele argumentów: %s", "Too many arguments: %s", "Слишком много аргументов: %s") \
X(100, "Długość nazwy zmiennej %s przekracza %u znaków", "Variable name %s length over %u characters", "Длина имени переменной %s превышает %u символов") \
X(101, "Nazwa archiwum może mieć tylko jeden znak %s", "Archive name can be only one character long %s", "Имя архива может состоять только из одного символа %s") \
X(102, "Błąd okresu odświeżania zmiennej %s,%c", "Variable %s,%c refresh period error", "Ошибка периода обновления переменной %s,%c") \
X(103, "%s,%c okres odświeżania spoza zakresu <1s,24h> - przyjęto %s", "%s,%c refresh period out of range <1s,24h> - assumed %s", "%s,%c период обновления вне диапазона <1с,24ч> - принято %s") \
X(104, "Błąd horyzontu czasowego zmiennej %s,%c", "Variable %s,%c time horizon error", "Ошибка временного горизонта переменной %s,%c") \
X(105, "Błąd dokładności rejestracji czasu zmiennej %s,%c", "Variable %s,%c time registration precision error", "Ошибка точности регистрации времени переменной %s,%c") \
X(106, "%s,%c dokładność rejestracji czasu spoza zakresu <1,%u> - przyjęto %u", "%s,%c time registration precision out of range <1,%u> - assumed %u", "%s,%c точность регистрации времени вне диапазона <1,%u> - принято %u") \
X(107, "%s,%c błąd dokładności rejestracji wartości", "%s,%c values registration precision error", "%s,%c ошибка точности регистрации значений") \
X(108, "Nazwa warunku %s przekracza %u znaków", "%s condition name longer than %u characters", "Имя условия %s длиннее %u символов") \
X(109, "%s,%c błąd czasu archiwizacji warunkowej wstecz", "%s,%c backward conditional archiving time error", "%s,%c ошибка времени условного архивирования назад") \
X(110, "%s,%c błąd czasu archiwizacji warunkowej w przód", "%s,%c forward conditional archiving time error", "%s,%c ошибка времени условного архивирования вперёд") \
X(111, "Niedozwolony atrybut %s zmiennej %s,%c", "Illegal attribute %s of %s,%c variable", "Недопустимый атрибут %s переменной %s,%c") \
X(112, "Archiwa P niedozwolone dla grupy do odczytu i zapisu %s: zmienne typu P umieść w grupie zadeklarowanej przez ReadArchives = GRUPA, STEROWNIK, CEL i czytanej przez Variables = PLIK, GRUPA", "Archives P not allowed for read/write group %s: put kind P variables in a group declared with ReadArchives = GROUP, DRIVER, TARGET and read by Variables = FILE, GROUP", "Архивы P недопустимы для группы чтения/записи %s: поместите переменные типа P в группу, объявленную через ReadArchives = ГРУППА, ДРАЙВЕР, ЦЕЛЬ и читаемую через Variables = ФАЙЛ, ГРУППА") \
X(113, "Archiwum %c zmiennej %s już zadeklarowano", "%c archive of %s already declared", "Архив %c переменной %s уже объявлен") \
X(114, "Brak pamięci dla %s,%c", "No memory for %s,%c", "Нет памяти для %s,%c") \
X(115, "Brak zmiennej %s w bazie Brmena", "No %s in Brmen data base", "Нет переменной %s в базе Brmen") \
X(116, "Zmienna %s jest tablicą", "%s is an array", "Переменная %s является массивом") \
X(117, "Atrybut KAŻDY dozwolony tylko dla archiwum B (%s,%c)", "Attribute ALL allowed only for B-archives (%s,%c)", "Атрибут ALL допустим только для архивов B (%s,%c)") \
X(118, "Sterownik Brmena dla %s,%c nie obsługuje zgodności z atrybutem KAŻDY", "Brmen driver for %s,%c doesn't support ALL attribute compatibility", "Драйвер Brmen для %s,%c не поддерживает совместимость с атрибутом ALL") \
X(119, "Błąd %d dołączenia zmiennej %s,%c", "Error %d while appending variable %s,%c", "Ошибка %d присоединения переменной %s,%c") \
X(120, "   %s,%c nie dołączono do listy archiwów", "   %s,%c not appended to archives list", "   %s,%c не добавлена в список архивов") \
X(121, "Błąd odczytu pliku", "File read error", "Ошибка чтения файла") \
X(122, "Wczytywanie plików konfiguracyjnych", "Configuration files reading", "Чтение файлов конфигурации") \
X(123, "Wczytywanie pliku INI/XML", "INI/XML file reading", "Чтение файла INI/XML") \
X(124, "Kelda nie może pracować bez deklaracji ścieżki danych", "Kelda cannot work without data path declaration", "Kelda не может работать без объявления пути к данным") \
X(125, "Ładowanie %s dla bazy danych %s", "Loading %s for database %s", "Загрузка %s для базы данных %s") \
X(126, "Brak biblioteki DLL dostępu do bazy danych %s", "No %s data base access DLL", "Нет библиотеки DLL доступа к базе данных %s") \
X(127, "%s w wersji %u.%u jest niezgodny. Wymagana wersja %u.%u", "%s version  %u.%u is not compatible. Version %u.%u required", "%s версии %u.%u несовместим. Требуется версия %u.%u") \
X(128, "Błąd otwarcia bazy danych %s", "%s data base open error", "Ошибка открытия базы данных %s") \
X(129, "Błąd tworzenia kolejki dostępu do bazy danych %s", "%s data base access queue creation error", "Ошибка создания очереди доступа к базе данных %s") \
X(130, "Załadowano bibliotekę zasobu %s", "Library of resource %s loaded", "Загружена библиотека ресурса %s") \
X(131, "Grupa zmiennych ", "Variables group ", "Группа переменных ") \
X(132, "(odczyt i zapis)", "(read and write)", "(чтение и запись)") \
X(133, "(tylko odczyt)", "(read only)", "(только чтение)") \
X(134, "(sieciowa)", "(network)", "(сетевая)") \
X(135, " %s w pliku %s", " %s in file %s", " %s в файле %s") \
X(136, "Nie można otworzyć pliku zmiennych %s", "Unable to open variables file %s", "Не удаётся открыть файл переменных %s") \
X(137, "Niezdefiniowana baza danych %s", "Undefined database %s", "Неопределённая база данных %s") \
X(138, "Wczytywanie grupy zmiennych %s", "Variables %s group reading", "Чтение группы переменных %s") \
X(139, "Nie można otworzyć pliku warunków %s", "Unable to open conditions file %s", "Не удаётся открыть файл условий %s") \
X(140, "Wczytywanie warunków %s", "Conditions file %s reading", "Чтение файла условий %s") \
X(141, "\rArchiwa w katalogu: %s na dysku %c", "\rArchives in directory: %s on disk %c", "\rАрхивы в каталоге: %s на диске %c") \
X(142, "\rKopie zapasowe w katalogu: %s na dysku %c", "\rBackups in directory: %s on disk %c", "\rРезервные копии в каталоге: %s на диске %c") \
X(143, "\rOkres kopii zapasowych: ", "\rBackup period: ", "\rПериод резервного копирования: ") \
X(144, "Nieznany typ archiwów w deklaracji %s", "Unknown archives type in declaration %s", "Неизвестный тип архивов в объявлении %s") \
X(145, "Błędna definicja aliasu typu archiwów: %s", "Wrong archives type alias definition: %s", "Неверное определение псевдонима типа архивов: %s") \
X(146, "Błędna deklaracja KOPIA_ZAPASOWA = %s", "Wrong declaration BACKUP = %s", "Неверное объявление BACKUP = %s") \
X(147, " z fazą ", " with phase ", " с фазой ") \
X(148, "Kwanty czasu: %d taktów kopii zapasowych, %d taktów pozostałych wątków", "Time slices: %d backup ticks, %d another threads ticks", "Кванты времени: %d тактов резервного копирования, %d тактов остальных потоков") \
X(149, "Okres zapisu danych: ", "Data save period: ", "Период записи данных: ") \
X(150, "Zadeklarowano %d archiwów dla %d zmiennych", "%d archives of %d variables declared", "Объявлено %d архивов для %d переменных") \
X(151, "Liczba archiwów lokalnych       D:%u M:%u Y:%u H:%u B:%u P:%u = %u", "Number of local archives        D:%u M:%u Y:%u H:%u B:%u P:%u = %u", "Число локальных архивов         D:%u M:%u Y:%u H:%u B:%u P:%u = %u") \
X(152, "Liczba archiwów sieciowych      D:%u M:%u Y:%u H:%u B:%u P:%u = %u", "Number of network archives      D:%u M:%u Y:%u H:%u B:%u P:%u = %u", "Число сетевых архивов           D:%u M:%u Y:%u H:%u B:%u P:%u = %u") \
X(153, " %-15s %-15sD:%u M:%u Y:%u H:%u B:%u P:%u = %u", " %-15s %-15sD:%u M:%u Y:%u H:%u B:%u P:%u = %u", " %-15s %-15sD:%u M:%u Y:%u H:%u B:%u P:%u = %u") \
X(154, " %-15s                D:%u M:%u Y:%u H:%u B:%u P:%u = %u", " %-15s                D:%u M:%u Y:%u H:%u B:%u P:%u = %u", " %-15s                D:%u M:%u Y:%u H:%u B:%u P:%u = %u") \
X(155, "Archiwa H dla około %u zmiennych", "H archives for about %u variables", "Архивы H примерно для %u переменных") \
X(156, "Archiwa M dla około %u zmiennych", "M archives for about %u variables", "Архивы M примерно для %u переменных") \
X(157, "Błąd %s tworzenia pliku %s", "Error %s while creating file %s", "Ошибка %s создания файла %s") \
X(158, "Błąd %s otwarcia pliku %s", "Error %s while opening file %s", "Ошибка %s открытия файла %s") \
X(159, "Nie można utworzyć nazwy pliku archiwów typu %c", "Unable to make %c-type archives file name", "Не удаётся составить имя файла архивов типа %c") \
X(160, "Brak pamięci na opis pliku %s", "No memory for %s file description", "Нет памяти для описания файла %s") \
X(161, "Niedozwolone archiwum %c zmiennej %s", "Invalid archive %c of %s variable", "Недопустимый архив %c переменной %s") \
X(162, "Kelda nie obsługuje typu zmiennej %s!", "Kelda does not support type of variable %s!", "Kelda не поддерживает тип переменной %s!") \
X(163, "Niezgodne typy %s (Archiwum:%s, Dane:%s)", "%s types not compatible (Archives:%s, Data:%s)", "Несовместимые типы %s (Архив:%s, Данные:%s)") \
X(164, "Opcja UTC niezgodna dla zmiennej %s - Arch:%s Zm:%s", "UTC option not compatible for variable %s - Arc:%s Var:%s", "Параметр UTC несовместим для переменной %s - Арх:%s Пер:%s") \
X(165, "Błąd %d podczas inicjalizacji %s", "Error %d while initializing %s", "Ошибка %d при инициализации %s") \
X(166, "", "", "") \
X(167, "", "", "") \
X(168, "Brlink nie załadowany. Archiwa nie mogą być scalane z żadnym komputerem.", "Brlink not loaded. Archives cannot be merged with any computer.", "Brlink не загружен. Архивы не могут объединяться ни с одним компьютером.") \
X(169, "Rozpoczęto archiwizację", "Archiving started", "Архивирование начато") \
X(170, "Odtwarzanie w Brmenie ostatniej wartości %s", "Last value of %s restoring to Brmen", "Восстановление в Brmen последнего значения %s") \
X(171, "Błąd \"%s\" podczas odtwarzania wartości %s w Brmenie", "Error \"%s\" while restoring %s value to Brmen", "Ошибка \"%s\" при восстановлении значения %s в Brmen") \
X(172, "Tworzenie plików KeldaMIm i KeldaHIm", "KeldaMIm and KeldaHIm files creation", "Создание файлов KeldaMIm и KeldaHIm") \
X(173, "Błąd tworzenia pliku Kelda%cIm. Może to uniemożliwić odbudowę pliku %c.", "Kelda%cIm file creation error.It can disable %c-file reconstruction.", "Ошибка создания файла Kelda%cIm. Это может сделать невозможным восстановление файла %c.") \
X(174, "Nie można użyć zmiennej %s w definicji warunku", "Cannot use variable %s in condition definition", "Нельзя использовать переменную %s в определении условия") \
X(175, "Warunek %s nie został wcześniej zdefiniowany", "Condition %s not defined yet", "Условие %s ещё не определено") \
X(176, "Podwójna definicja operatora %s", "Double %s operator definition", "Повторное определение оператора %s") \
X(177, "Próba użycia niezdefiniowanego operatora %s", "Attempt to use undefined operator %s", "Попытка использовать неопределённый оператор %s") \
X(178, "Podwójna definicja warunku %s", "Double %s condition definition", "Повторное определение условия %s") \
X(179, "Próba użycia niezdefiniowanego warunku %s", "Attempt to use undefined condition %s", "Попытка использовать неопределённое условие %s") \
X(180, "Brak pamięci dla obszaru roboczego warunku %s", "No memory for %s condition workspace", "Нет памяти для рабочей области условия %s") \
X(181, "%lu wywołań Keldy z błędnym kanałem [%p]", "%lu Kelda calls with invalid channel [%p]", "%lu вызовов Kelda с недопустимым каналом [%p]") \
X(182, "Inicjalizacja zmiennej bazy danych SetVar(%s) nie powiodła się", "Database variable initialization SetVar(%s) failed", "Инициализация переменной базы данных SetVar(%s) не удалась") \
X(183, "Inicjalizacja archiwów bazy danych SetArc(%s,%s) nie powiodła się", "Database archives initialization SetArc(%s,%s) failed", "Инициализация архивов базы данных SetArc(%s,%s) не удалась") \
X(184, "Błąd startu Keldy [%d]", "Kelda start error [%d]", "Ошибка запуска Kelda [%d]") \
X(185, "Błąd wewnętrzny: rem_old_blks() frstblk=0", "Internal error: rem_old_blks() frstblk=0", "Внутренняя ошибка: rem_old_blks() frstblk=0") \
X(186, "Kelda: ZAPIS DO BAZY DANYCH", "Kelda: DATABASE WRITE", "Kelda: ЗАПИСЬ В БАЗУ ДАННЫХ") \
X(187, "Kelda: ZAPIS DO BAZY DANYCH", "Kelda: DATABASE WRITE", "Kelda: ЗАПИСЬ В БАЗУ ДАННЫХ") \
X(188, "Kelda: SYNCHRONIZACJA BAZ DANYCH", "Kelda: DATABASE SYNCHRONIZATION", "Kelda: СИНХРОНИЗАЦИЯ БАЗ ДАННЫХ") \
X(189, "Na dysku %s użyto partycji FAT - zaleca się zmianę na NTFS", "Disk %s uses FAT partition - it is recommended to use NTFS", "Диск %s использует раздел FAT - рекомендуется использовать NTFS") \
X(190, "BAK: Tworzenie kopii zapasowej %s", "BAK: %s backup creation", "BAK: Создание резервной копии %s") \
X(191, "BAK: Błąd \"%s\" podczas otwierania pliku %s", "BAK: Error \"%s\" while opening file %s", "BAK: Ошибка \"%s\" при открытии файла %s") \
X(192, "BAK: Kopia zapasowa pliku %s już wykonana", "BAK: File %s backup already done", "BAK: Резервная копия файла %s уже создана") \
X(193, "BAK: Brak miejsca na dysku docelowym - stara kopia %s zostanie usunięta", "BAK: No room on destimation disk - old %s copy will be deleted", "BAK: Нет места на целевом диске - старая копия %s будет удалена") \
X(194, "BAK: Brak miejsca na dysku docelowym dla %s", "BAK: No room on destination disk for %s", "BAK: Нет места на целевом диске для %s") \
X(195, "BAK: Nie można utworzyć pliku %s", "BAK: Cannot create file %s", "BAK: Не удаётся создать файл %s") \
X(196, "BAK: Nie można utworzyć katalogu docelowego %s", "BAK: Cannot create destination directory %s", "BAK: Не удаётся создать целевой каталог %s") \
X(197, "BAK: Błąd podczas kopiowania pliku %s", "BAK: Error while copying file %s", "BAK: Ошибка при копировании файла %s") \
X(198, "BAK: Błąd %d operacji COMMIT dla pliku %s", "BAK: Error %d of COMMIT for file %s", "BAK: Ошибка %d операции COMMIT для файла %s") \
X(199, "BAK: Brak miejsca na kopię pliku %s", "BAK: No room for %s file copy", "BAK: Нет места для копии файла %s") \
X(200, "BAK: Utworzono kopię %s", "BAK: %s copy created", "BAK: Копия %s создана") \
X(201, "BAK: Nie utworzono kopii %s", "BAK: %s copy not created", "BAK: Копия %s не создана") \
X(202, "BAK: Brak pamięci - nie można wykonać kopii zapasowych", "BAK: No memory - unable to make backups", "BAK: Нет памяти - невозможно создать резервные копии") \
X(203, "SYNC: Początek synchronizacji %s z %s", "SYNC: Start of %s with %s synchronization", "SYNC: Начало синхронизации %s с %s") \
X(204, "SYNC: Koniec synchronizacji %s z %s (%d rekordów)", "SYNC: End of %s with %s synchronization (%d records)", "SYNC: Конец синхронизации %s с %s (%d записей)") \
X(205, "SYNC: Synchronizacja %s z %s (skopiowano %Ld z %Ld rekordów)", "SYNC: %s with %s synchronization (%Ld of %Ld records copied)", "SYNC: Синхронизация %s с %s (скопировано %Ld из %Ld записей)") \
X(206, "Kelda: UZUPEŁNIANIE LUK DANYCH", "Kelda: DATA GAPS FILL", "Kelda: ЗАПОЛНЕНИЕ ПРОПУСКОВ ДАННЫХ") \
X(207, "Kelda: UZUPEŁNIANIE LUK DANYCH", "Kelda: DATA GAPS FILL", "Kelda: ЗАПОЛНЕНИЕ ПРОПУСКОВ ДАННЫХ") \
X(208, "%s: Początek uzupełniania braków danych historycznych", "%s: Start of historical data lacks filling", "%s: Начало заполнения пропусков исторических данных") \
X(209, "%s: Koniec uzupełniania braków danych historycznych", "%s: End of historical data lacks filling", "%s: Конец заполнения пропусков исторических данных") \
X(210, "Brmen bez dostępu do danych historycznych", "Brmen without historical data access", "Brmen без доступа к историческим данным") \
X(211, "%s: Nie udało się uruchomić wątku dostępu do danych historycznych", "%s: Historical data access thread failed to start", "%s: Не удалось запустить поток доступа к историческим данным") \
X(212, "błędy", "errors", "ошибки") \
X(213, "Klient: Zasób %s komputera %s rozłączony", "Client: Resource %s of %s disconnected", "Клиент: Ресурс %s компьютера %s отключён") \
X(214, "Klient: Brak odpowiedzi na FindServer(%s\\%s)", "Client: No answer for FindServer(%s\\%s)", "Клиент: Нет ответа на FindServer(%s\\%s)") \
X(215, "Klient: Zasób %s komputera %s połączony (wersja %u.%u)", "Client: Resource %s of %s connected (version %u.%u)", "Клиент: Ресурс %s компьютера %s подключён (версия %u.%u)") \
X(216, "Klient: Komputer %s odrzucił LinkToServer(%s\\%s)", "Client: Computer %s has rejected LinkToServer(%s\\%s)", "Клиент: Компьютер %s отклонил LinkToServer(%s\\%s)") \
X(217, "CliPushVar(%s) dla zmiennej lokalnej", "CliPushVar(%s) for local variable", "CliPushVar(%s) для локальной переменной") \
X(218, "CliPushChan(%s) dla zmiennej lokalnej", "CliPushChan(%s) for local variable", "CliPushChan(%s) для локальной переменной") \
X(219, "Kelda: KLIENT SIECIOWY", "Kelda: NETWORK CLIENT", "Kelda: СЕТЕВОЙ КЛИЕНТ") \
X(220, "Przekroczony czas odpowiedzi serwera (%lu/%lu)", "Server answer time-out (%lu/%lu)", "Тайм-аут ответа сервера (%lu/%lu)") \
X(221, "%d: Niedozwolony kanał %p", "%d: Illegal channel %p", "%d: Недопустимый канал %p") \
X(222, "%d: Niedozwolony klient %p", "%d: Illegal client %p", "%d: Недопустимый клиент %p") \
X(223, "Serwer: Klient %s nie może czytać danych z czasem UTC", "Server: Client %s cannot read data with UTC time", "Сервер: Клиент %s не может читать данные со временем UTC") \
X(224, "Serwer: Komputer %s odłączył się od %s", "Server: Computer %s disconnected from %s", "Сервер: Компьютер %s отключился от %s") \
X(225, "Kelda: SERWER SIECIOWY", "Kelda: NETWORK SERVER", "Kelda: СЕТЕВОЙ СЕРВЕР") \
X(226, "Serwer: Brak pamięci dla klienta %s/%s", "Server: No memory for client %s/%s", "Сервер: Нет памяти для клиента %s/%s") \
X(227, "Serwer: Brlink odrzucił RejectLink %s Stat=%X/%X", "Server: Brlink rejected RejectLink %s Stat=%X/%X", "Сервер: Brlink отклонил RejectLink %s Stat=%X/%X") \
X(228, "Serwer: Komputer %s połączył się z %s", "Server: Computer %s connected to %s", "Сервер: Компьютер %s подключился к %s") \
X(229, "Serwer: Brlink odrzucił AcceptLink %s s=%X/%X", "Server: Brlink rejected AcceptLink %s s=%X/%X", "Сервер: Brlink отклонил AcceptLink %s s=%X/%X") \
X(230, "! Przeciążenie - pominięto %d okresów: %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u -> %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u", "! Overload - %d periods missed: %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u -> %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u", "! Перегрузка - пропущено %d периодов: %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u -> %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u") \
X(231, "! Przeciążenie - pominięto %d okres: %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u -> %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u", "! Overload - %d period missed: %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u -> %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u", "! Перегрузка - пропущен %d период: %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u -> %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u") \
X(232, "! Cofnięcie czasu: %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u -> %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u", "! Backward time change: %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u -> %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u", "! Перевод времени назад: %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u -> %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u") \
X(233, "Niedozwolony czas", "Illegal time", "Недопустимое время") \
X(234, "Otwarcie pliku %s - błąd %d (%s)", "Open file %s error %d (%s)", "Открытие файла %s - ошибка %d (%s)") \
X(235, "Błąd zamknięcia pliku %d (%s)", "Close file error %d (%s)", "Ошибка закрытия файла %d (%s)") \
X(236, "Błąd zapisu pliku %d (%s)", "Write file error %d (%s)", "Ошибка записи файла %d (%s)") \
X(237, "Błąd odczytu pliku %d (%s)", "Read file error %d (%s)", "Ошибка чтения файла %d (%s)") \
X(238, "Flush: %s", "Flush: %s", "Flush: %s") \
X(239, "Błąd wewnętrzny", "Internal error", "Внутренняя ошибка") \
X(240, "Błąd przydziału pamięci", "Memory allocation error", "Ошибка выделения памяти") \
X(241, "%s: Błąd przydziału pamięci %s", "%s: Memory allocation error %s", "%s: Ошибка выделения памяти %s") \
X(242, "Brak pamięci _near", "No _near memory", "Нет памяти _near") \
X(243, "Brak pamięci _far", "No _far memory", "Нет памяти _far") \
X(244, "Status BD = %d (%s)", "Status DB = %d (%s)", "Статус БД = %d (%s)") \
X(245, "Wyjątek \"%s\" podczas usuwania starych danych zmiennej %s", "Exception \"%s\" while removing old data of variable %s", "Исключение \"%s\" при удалении старых данных переменной %s") \
X(246, "Na dysku %s jest tylko %d KB wolnego miejsca.", "On disk %s is only %d KB of free space.", "На диске %s свободно только %d КБ.") \
X(247, "Nieudana próba usunięcia starych archiwów", "Unsuccessfull attempt to old archives deletion", "Неудачная попытка удаления старых архивов") \
X(248, "Skasowano plik %s", "File %s removed", "Файл %s удалён") \
X(249, "Brak plików archiwalnych nadających się do skasowania", "No archives file to remove", "Нет файлов архивов для удаления") \
X(250, "Dysk pełny. Archiwizacja zatrzymana", "Disk full. Archiving stopped", "Диск заполнен. Архивирование остановлено") \
X(251, "Plik %s usunięty automatycznie", "File %s automatically deleted", "Файл %s удалён автоматически") \
X(252, "Błąd \"%s\" podczas odczytu %s (blk=%s, off=%d)", "Error \"%s\" while reading %s (blk=%s, off=%d)", "Ошибка \"%s\" при чтении %s (blk=%s, off=%d)") \
X(253, "Błąd \"%s\" podczas zapisu %s", "Error \"%s\" while writting %s", "Ошибка \"%s\" при записи %s") \
X(254, "Błąd \"%s\" w interpolacji %s", "Error \"%s\" in interpolation of %s", "Ошибка \"%s\" при интерполяции %s") \
X(255, "Błąd zmiennoprzecinkowy %s", "Floating-point error %s", "Ошибка вычислений с плавающей точкой %s") \
X(256, "Nieznany błąd zmiennoprzecinkowy ???", "Unknown floating-point error ???", "Неизвестная ошибка вычислений с плавающей точкой ???") \
X(257, "Błąd %d (%s)", "Error %d (%s)", "Ошибка %d (%s)") \
X(258, "Krytyczny błąd zmiennoprzecinkowy %X\a", "Floating-point fatal error %X\a", "Критическая ошибка вычислений с плавающей точкой %X\a") \
X(259, "Kelda: AKWIZYCJA DANYCH", "Kelda: DATA ACQUISITION", "Kelda: СБОР ДАННЫХ") \
X(260, "Kelda: ZARZĄDZANIE DANYMI NA DYSKU", "Kelda: DISK DATA MANAGEMENT", "Kelda: УПРАВЛЕНИЕ ДАННЫМИ НА ДИСКЕ") \
X(261, "", "", "") \
X(262, "", "", "") \
X(263, "", "", "") \
X(264, "", "", "") \
X(265, "", "", "") \
X(266, "", "", "") \
X(267, "", "", "") \
X(268, "Zapis na dysk zablokowany od %d s", "Disk writes blocked for %d seconds", "Запись на диск заблокирована на %d с") \
X(269, "Utrata %ld komunikat%s", "%ld message%s missed", "Потеря %ld сообщение%s") \
X(270, "u", "", "в") \
X(271, "ów", "s", "тот") \
X(272, "Wątek akwizycji danych zatrzymany od %ld s", "Data acquisition thread stopped for %ld seconds", "Поток сбора данных остановлен на %ld с") \
X(273, "Wątek zapisu plików danych zatrzymany od %ld s", "Data file store theread stopped for %ld seconds", "Поток записи файлов данных остановлен на %ld с") \
X(274, "Brak pamięci na komunikację z BRMEn", "No memory for BRMEn communication", "Нет памяти для связи с BRMEn") \
X(275, "Nieudane połączenie z Brmenem", "Brmen connection failed", "Ошибка подключения к Brmen") \
X(276, "Brlink nie załadowany", "Brlink not loaded", "Brlink не загружен") \
X(277, "Kelda zatrzymana z powodu błędów w pliku ini", "Kelda stopped because of errors in ini file", "Kelda остановлена из-за ошибок в ini-файле") \
X(278, "Błąd przydziału pamięci", "Memory allocation error", "Ошибка выделения памяти") \
X(279, "Wątek #%u: %s", "Thread #%u: %s", "Поток #%u: %s") \
X(280, "Start wątku #%u %s", "Start thread #%u %s", "Запуск потока #%u %s") \
X(281, "Kelda: AKWIZYCJA DANYCH", "Kelda: DATA ACQUISITION", "Kelda: СБОР ДАННЫХ") \
X(282, "Kelda: ZARZĄDZANIE DANYMI NA DYSKU", "Kelda: DISK DATA MANAGEMENT", "Kelda: УПРАВЛЕНИЕ ДАННЫМИ НА ДИСКЕ") \
X(283, "Kelda: AGREGACJA", "Kelda: AGGREGATION", "Kelda: АГРЕГАЦИЯ") \
X(284, "Kelda: KOPIE ZAPASOWE PLIKÓW", "Kelda: FILE BACKUP", "Kelda: РЕЗЕРВНОЕ КОПИРОВАНИЕ ФАЙЛОВ") \
X(285, "Kelda: SERWER SIECIOWY", "Kelda: NETWORK SERVER", "Kelda: СЕТЕВОЙ СЕРВЕР") \
X(286, "Kelda: KLIENT SIECIOWY", "Kelda: NETWORK CLIENT", "Kelda: СЕТЕВОЙ КЛИЕНТ") \
X(287, "Kelda: DIAGNOSTYKA", "Kelda: DIAGNOSTICS", "Kelda: ДИАГНОСТИКА") \
X(288, "Kelda zatrzymana z powodu błędów", "Kelda stopped because of errors", "Kelda остановлена из-за ошибок") \
X(289, "Zamykanie wątków", "Threads closing", "Закрытие потоков") \
X(290, "Wątek #%u zamknięty", "Thread #%u closed", "Поток #%u закрыт") \
X(291, "Zamknięto wątki podstawowe", "Basic threads closed", "Основные потоки закрыты") \
X(292, "Zamknięto wątek uzupełniania braków danych", "Data lacks filling thread closed", "Поток заполнения пропусков данных закрыт") \
X(293, "Zamknięto API Brmena", "Brmen API closed", "API Brmen закрыт") \
X(294, "Zamknięto kolejkę BRDB", "BRDB queue closed", "Очередь BRDB закрыта") \
X(295, "Zamknięto API BRDB", "BRDB API closed", "API BRDB закрыт") \
X(296, "Zamknięto bibliotekę BRDB", "BRDB library closed", "Библиотека BRDB закрыта") \
X(297, "Przekroczony czas odczytu bazy danych", "Database read time-out", "Тайм-аут чтения базы данных") \
X(298, "Przekroczony czas odczytu danych", "Data read time-out", "Тайм-аут чтения данных") \
X(299, "Szukanie serwerów do scalania danych %u/%u", "Looking for servers to data merge %u/%u", "Поиск серверов для объединения данных %u/%u") \
X(300, "Wstępne odświeżenie zmiennych", "Initial refresh of variables", "Начальное обновление переменных") \
X(301, "Grupa %s: scalanie danych z komputerem %s", "%s group: merge data with %s computer", "Группа %s: объединение данных с компьютером %s") \
X(302, "Grupa %s: brak komputera do scalania danych", "%s group: no computer to merge data", "Группа %s: нет компьютера для объединения данных") \
X(303, "Scalanie danych", "Data merge", "Объединение данных") \
X(304, "Scalanie archiwów", "Archives merge", "Объединение архивов") \
X(305, "Scalanie danych %s / %.0lfs = %s rek/s (%s / %.1lfs = %s rek/s)", "Data merge %s / %.0lfs = %s rec/s (%s / %.1lfs = %s rec/s)", "Объединение данных %s / %.0lfс = %s зап/с (%s / %.1lfс = %s зап/с)") \
X(306, "Koniec scalania danych archiwów %d zmiennych (%s / %.3lgs = %s rek/s)", "End of archives data merge of %d variables (%s / %.3lgs = %s rec/s)", "Конец объединения данных архивов %d переменных (%s / %.3lgс = %s зап/с)") \
X(307, "Koniec scalania danych dla zmiennej: ", "End of data merge for variable: ", "Конец объединения данных для переменной: ") \
X(308, "! Nie można scalić danych dla %s", "! Unable to merge data for %s", "! Не удаётся объединить данные для %s") \
X(309, "Oczekiwanie na pierwsze dane do aktualizacji %s z %s", "Waiting for first data to update %s of %s", "Ожидание первых данных для обновления %s из %s") \
X(310, "Oczekiwanie na dane do aktualizacji %s z %s", "Waiting for data to update %s of %s", "Ожидание данных для обновления %s из %s") \
X(311, "Błąd aktualizacji %s: %s", "%s update error: %s", "Ошибка обновления %s: %s") \
X(312, "Wznowienie aktualizacji %s", "Resuming %s update", "Возобновление обновления %s") \
X(313, "Błąd replikacji danych %s: %s", "%s data replication error: %s", "Ошибка репликации данных %s: %s") \
X(314, "Wznowienie replikacji danych %s", "Resuming %s data replication", "Возобновление репликации данных %s") \
X(315, "! Błąd aktualizacji %s: %s", "! %s update error: %s", "! Ошибка обновления %s: %s") \
X(316, "Time-out", "Time-out", "Time-out") \
X(317, "Błąd odczytu", "Read error", "Ошибка чтения") \
X(318, "Brak archiwów źródłowych dla zmiennej", "No source archives for variable", "Нет исходных архивов для переменной") \
X(319, "Brak bazy danych dla zmiennej", "No databse for variable", "Нет базы данных для переменной") \
X(320, "Nie można odtworzyć połączeń do scalania archiwów", "Unable to restore connections to archives merge", "Не удаётся восстановить соединения для объединения архивов") \
X(321, "Niedozwolony agregat: %s", "Illegal aggregate: %s", "Недопустимый агрегат: %s") \
X(322, "Archiwa %s są agregowane i muszą używać czasu UTC", "Archives %s is aggregated and must use UTC time", "Архивы %s агрегируются и должны использовать время UTC") \
X(323, "Zakończono obliczanie agregatów historycznych", "History aggregates finished", "Расчёт исторических агрегатов завершён") \
X(324, "Obliczono agregaty historyczne dla %u/%u zmiennych", "History aggregates calculated for %u/%u variables", "Исторические агрегаты рассчитаны для %u/%u переменных") \
X(325, "Plik %s jest uszkodzony. Napraw go programem KeldaTools.", "File %s is corrupted. Please mend it with KeldaTools.", "Файл %s повреждён. Восстановите его с помощью KeldaTools.") \
X(326, "Wersja %u pliku %s nie jest obsługiwana w tej wersji Brema", "Version %u of file %s is not supported in this version of Brem", "Версия %u файла %s не поддерживается в этой версии Brem") \
X(327, "! Nieznana konwencja czasu", "! Unknown time convention", "! Unknown time convention") \
X(328, "UTC", "UTC", "UTC") \
X(329, "Local", "Local", "Local") \
X(330, "Original", "Original", "Original") \
X(331, "None", "None", "None") \
X(332, "Unknown", "Unknown", "Unknown") \
X(333, "UniTime::ToLocal: Orig->Local", "UniTime::ToLocal: Orig->Local", "UniTime::ToLocal: Orig->Local") \
X(334, "UniTime::ToLocal: None->Local", "UniTime::ToLocal: None->Local", "UniTime::ToLocal: None->Local") \
X(335, "UniTime::ToLocal: Orig->UTC", "UniTime::ToLocal: Orig->UTC", "UniTime::ToLocal: Orig->UTC") \
X(336, "UniTime::ToLocal: None->UTC", "UniTime::ToLocal: None->UTC", "UniTime::ToLocal: None->UTC") \
X(337, "UniTime::ToZone: Orig->Local", "UniTime::ToZone: Orig->Local", "UniTime::ToZone: Orig->Local") \
X(338, "UniTime::ToZone: None->Local", "UniTime::ToZone: None->Local", "UniTime::ToZone: None->Local") \
X(339, "UniTime::ToZone: Orig->UTC", "UniTime::ToZone: Orig->UTC", "UniTime::ToZone: Orig->UTC") \
X(340, "UniTime::ToZone: None->UTC", "UniTime::ToZone: None->UTC", "UniTime::ToZone: None->UTC") \
X(341, "%hs:%u Chan = <%p> ? %hc", "%hs:%u Chan = <%p> ? %hc", "%hs:%u Chan = <%p> ? %hc") \
X(342, "%hs:%u Origin = <%d>?", "%hs:%u Origin = <%d>?", "%hs:%u Origin = <%d>?") \
X(343, "chan->users = %d", "chan->users = %d", "chan->users = %d") \
X(344, "Seek(%s, %hs%hs, %d) = %d", "Seek(%s, %hs%hs, %d) = %d", "Seek(%s, %hs%hs, %d) = %d") \
X(345, "", "", "")
// clang-format on

struct Entry {
    // Only NumberedInOrder reads this field, and the entry is valid only when the number equals
    // the entry's position in kCatalogue.
    int number;
    std::string_view text[3];     // Polish, English, Russian (UTF-8)
    // FormsAgree proves at compile time that each of these decodes, code point for code point,
    // from the matching element of text.
    std::u16string_view wide[3];  // the same as UTF-16
};

// u##pl pastes the u prefix onto the literal token, so the compiler itself produces the UTF-16
// twin of each text. Each catalogue argument must therefore be one string literal: with adjacent
// literals only the first would get the prefix.
#define KELDA_ENTRY(n, pl, en, ru) {n, {pl, en, ru}, {u##pl, u##en, u##ru}},
// Expanding the catalogue with KELDA_ENTRY gives one Entry per X line, in listed order. Because
// the array is constexpr, every check and table build below runs in the compiler, and the views
// point into the literals' static storage.
constexpr Entry kCatalogue[] = {KELDA_CATALOGUE(KELDA_ENTRY)};
#undef KELDA_ENTRY

// These indices follow the argument order of X and of the text and wide arrays (Polish, English,
// Russian); reordering one without the others would silently swap languages.
constexpr int kPolish = 0;
constexpr int kEnglish = 1;
constexpr int kRussian = 2;

// ---- compile-time checks of the catalogue ------------------------------------

constexpr bool NumberedInOrder() {
    // Index i must carry number i, so a message's number is also its slot in every KELDA_TXT
    // table. If one X line were dropped, the next entry would sit one slot too low and this
    // returns false.
    for (int i = 0; i < kMessageCount; ++i)
        if (kCatalogue[i].number != i) return false;
    return true;
}
// The list runs from 0 to 345, so this assert together with NumberedInOrder pins kMessageCount at
// 346. Adding or removing an entry means changing kMessageCount as well.
static_assert(sizeof(kCatalogue) / sizeof(kCatalogue[0]) == kMessageCount);
// A gap, a duplicate or a swapped pair of numbers fails the build here, before any table is made.
static_assert(NumberedInOrder(), "catalogue entries must be numbered 0, 1, 2, ... in order");

// The placeholder that starts at t[i] ('%'): flags, width, precision, size
// prefix and conversion letter.
constexpr std::string_view PlaceholderAt(std::string_view t, size_t i) {
    // k skips every flag, width, precision and size character from the set and stops on the first
    // other character, which is taken as the conversion letter. For "%4.4u" it walks over '4',
    // '.', '4' and stops at 'u', so the placeholder is five characters long; for "%lu" it is
    // three.
    size_t k = i + 1;
    while (k < t.size() &&
           std::string_view("-+ #0123456789.*lhLIw").find(t[k]) != std::string_view::npos)
        ++k;
    // If the text ends before a conversion letter, k equals t.size() and the slice stops at the
    // end rather than one past it; a '%' that is the last character yields just "%". "%%" gives a
    // two-character slice, because '%' is not in the skip set.
    return t.substr(i, k < t.size() ? k - i + 1 : k - i);
}

// Compares the sequence of placeholders in two texts, ignoring everything between them, so the
// wording may differ but the argument list must fit both.
constexpr bool SamePlaceholders(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    for (;;) {
        // Each search resumes just past the previous placeholder in its own string, so the two
        // texts advance independently of where their words fall.
        i = a.find('%', i);
        j = b.find('%', j);
        if (i == std::string_view::npos || j == std::string_view::npos)
            return i == std::string_view::npos && j == std::string_view::npos;
        const std::string_view pa = PlaceholderAt(a, i);
        const std::string_view pb = PlaceholderAt(b, j);
        // The match is textual, not by type, so "%2.2u" against "%4.4u", or "%d" against "%ld",
        // counts as a difference. Entry 24, with "%lf" three times in each language, passes.
        if (pa != pb) return false;
        // Moving past the whole placeholder keeps the second '%' of "%%", or a '%' inside the
        // placeholder, from being taken as the start of the next one.
        i += pa.size();
        j += pb.size();
    }
}

// The checks run over slices of the catalogue: each constant evaluation has
// a step budget, and the whole catalogue exceeds clang's.
constexpr int kSlice = 40;

// Checks the slice of kSlice entries starting at first. Polish and Russian are each compared
// against English, so all three languages end up with the same placeholders.
constexpr bool PlaceholdersAgree(int first) {
    // The bound on kMessageCount cuts the last slice short: first = 320 checks entries 320 to 345
    // and stops there.
    for (int i = first; i < first + kSlice && i < kMessageCount; ++i) {
        const Entry& e = kCatalogue[i];
        // A failing entry makes the whole slice false, and the static_assert then names the check
        // but not the entry; the slice start narrows the search to 40 lines.
        if (!SamePlaceholders(e.text[kPolish], e.text[kEnglish])) return false;
        if (!SamePlaceholders(e.text[kRussian], e.text[kEnglish])) return false;
    }
    return true;
}
// Expands to nine assertions starting at entries 0, 40, ..., 320. The closing assertion checks
// that these nine slices (360 entries) still reach past the last message; a catalogue grown beyond
// 360 entries fails here until another slice line is added.
#define KELDA_CHECK_SLICES(check, message)     \
    static_assert(check(0 * kSlice), message); \
    static_assert(check(1 * kSlice), message); \
    static_assert(check(2 * kSlice), message); \
    static_assert(check(3 * kSlice), message); \
    static_assert(check(4 * kSlice), message); \
    static_assert(check(5 * kSlice), message); \
    static_assert(check(6 * kSlice), message); \
    static_assert(check(7 * kSlice), message); \
    static_assert(check(8 * kSlice), message); \
    static_assert(9 * kSlice >= kMessageCount, "slices must cover the catalogue")
// A message added with a placeholder in one language only, or with the placeholders in a different
// order, stops the build here.
KELDA_CHECK_SLICES(PlaceholdersAgree, "a message has other placeholders in another language");

// The UTF-16 form of every text decodes from its UTF-8 form (the texts hold
// no characters beyond U+FFFF).
constexpr bool SameText(std::string_view a, std::u16string_view w) {
    // i walks the UTF-8 bytes and k the UTF-16 units. Each decoded character must match exactly
    // one UTF-16 unit, in order.
    size_t i = 0, k = 0;
    while (i < a.size()) {
        const auto b0 = static_cast<unsigned char>(a[i]);
        char32_t cp;
        size_t n;
        // A byte below 0x80 is a one-byte character and equals its code point, which covers all of
        // the English text.
        if (b0 < 0x80) {
            cp = b0;
            n = 1;
        } else if ((b0 & 0xE0) == 0xC0 && i + 1 < a.size()) {
            cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(a[i + 1]) & 0x3Fu);
            n = 2;
        } else if ((b0 & 0xF0) == 0xE0 && i + 2 < a.size()) {
            cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(a[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(a[i + 2]) & 0x3Fu);
            n = 3;
        } else {
            return false;
        }
        // The UTF-16 text may not run out before the UTF-8 text. The char16_t unit is widened to
        // char32_t for the comparison.
        if (k >= w.size() || w[k] != cp) return false;
        i += n;
        ++k;
    }
    // The UTF-16 text may not hold units beyond the last decoded character. An empty pair of texts
    // passes with i and k both zero.
    return k == w.size();
}

// Checks all three languages of each entry in the slice. Since the UTF-16 literal is made by the
// compiler, a mismatch means the narrow literals were not stored as UTF-8 by this build, and the
// assertion stops that build.
constexpr bool FormsAgree(int first) {
    for (int i = first; i < first + kSlice && i < kMessageCount; ++i)
        for (int l = 0; l < 3; ++l)
            if (!SameText(kCatalogue[i].text[l], kCatalogue[i].wide[l])) return false;
    return true;
}
KELDA_CHECK_SLICES(FormsAgree, "the 8-bit and UTF-16 forms of a message differ");

// Fails as soon as any byte of any English text has its top bit set. Kept this way, the English
// ansi text reads the same in any ASCII-based 8-bit code page as in UTF-8.
constexpr bool EnglishIsSevenBit(int first) {
    for (int i = first; i < first + kSlice && i < kMessageCount; ++i)
        for (char c : kCatalogue[i].text[kEnglish])
            if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}
KELDA_CHECK_SLICES(EnglishIsSevenBit, "English texts use 7-bit characters only");
#undef KELDA_CHECK_SLICES

// t{} value-initializes every slot, which a constant evaluation needs before assignment. Because
// NumberedInOrder holds, slot i of ansi and uni receives message i in the chosen language.
constexpr KELDA_TXT MakeTable(int language) {
    KELDA_TXT t{};
    for (int i = 0; i < kMessageCount; ++i) {
        // The narrow slot gets the UTF-8 view and the wide slot its UTF-16 twin, so A(i) and W(i)
        // on one table always show the same message in the same language.
        t.ansi[i] = kCatalogue[i].text[language];
        t.uni[i] = kCatalogue[i].wide[language];
    }
    return t;
}

// The three tables are built by the compiler and live for the whole run, so the references
// returned below never dangle and need no setup before first use.
constexpr KELDA_TXT kTablePl = MakeTable(kPolish);
constexpr KELDA_TXT kTableEn = MakeTable(kEnglish);
constexpr KELDA_TXT kTableRu = MakeTable(kRussian);

}  // namespace

// Each of these returns its language's table regardless of the current language held by
// MessageTexts.
const KELDA_TXT& KeldaPl() {
    return kTablePl;
}
const KELDA_TXT& KeldaEn() {
    return kTableEn;
}
const KELDA_TXT& KeldaRu() {
    return kTableRu;
}

// Only the two listed ids choose Polish or Russian. Every other value, including ids this file
// does not know, falls back to English, so a lookup always yields a full table.
const KELDA_TXT& TableFor(uint32_t id) {
    if (id == kLangPolish) return kTablePl;
    if (id == kLangRussian) return kTableRu;
    return kTableEn;
}

// current_ starts on the English table, the same fallback TableFor uses, before SetLanguage picks
// a table from Id().
KELDA_TEXTS::KELDA_TEXTS() : current_(&kTableEn) {
    // The language part was set from the locale before this object existed;
    // apply it now that the tables can be selected.
    SetLanguage(Id());
}

// A negative number or one at or past kMessageCount returns an empty view instead of reading
// outside the table. W(-1) and W(346) both give "".
std::u16string_view KELDA_TEXTS::W(int i) const {
    // The cast happens only after the range test, so a negative i never turns into a huge unsigned
    // index.
    if (i < 0 || i >= kMessageCount) return {};
    return Current().uni[static_cast<size_t>(i)];
}

// The same bounds rule as W, applied to the UTF-8 table: an out-of-range number yields an empty
// string_view.
std::string_view KELDA_TEXTS::A(int i) const {
    if (i < 0 || i >= kMessageCount) return {};
    return Current().ansi[static_cast<size_t>(i)];
}

// The one KELDA_TEXTS object used by the helpers below and by any code that reads the current
// language.
KELDA_TEXTS& MessageTexts() {
    // A function-local static is built on the first call. C++ runs its constructor once even if
    // several threads make that first call together.
    static KELDA_TEXTS texts;
    return texts;
}

// Builds the "messages missed" line in the current language, choosing the noun ending by count.
std::u16string MissedMessagesText(int32_t n) {
    // One table for all three reads, so a language switch in between cannot
    // mix languages in one line.
    const KELDA_TXT& t = MessageTexts().Current();
    // Entry 269 takes the count and then an ending: 270 for exactly one, 271 otherwise. In
    // English, n = 1 pairs "%ld message%s missed" with "", and n = 3 pairs it with "s". In Polish
    // the endings are "u" and "ów", giving "komunikatu" or "komunikatów".
    return platform::FormatW(t.uni[269], n, t.uni[n == 1 ? 270 : 271]);
}

// Maps the convention codes the switch knows to display names, all from entries 328 to 332. These
// entries read the same in all three languages, so the result does not depend on the current
// language.
std::string_view TimeConventionName(uint8_t convention) {
    const KELDA_TXT& t = MessageTexts().Current();
    // 0 gives "None", 4 "Local", 8 "UTC" and 12 "Original". Any other value, such as 5 or 16,
    // falls through to "Unknown".
    switch (convention) {
        case 0:
            return t.ansi[331];
        case 4:
            return t.ansi[329];
        case 8:
            return t.ansi[328];
        case 12:
            return t.ansi[330];
        default:
            return t.ansi[332];
    }
}

}  // namespace texts
