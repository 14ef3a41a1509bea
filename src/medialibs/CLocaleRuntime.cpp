/*
 * Wraps C formatting, file and parsing calls, and offers them through a binding that needs no
 * library file. The formatting calls switch the calling thread to one shared "C" locale and back,
 * while my_strtod hands that locale straight to the parser. Library() pairs the addresses of these
 * functions with the slots callers use, which stay null until the binding is loaded.
 */
#include "CLocaleRuntime.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string.h>

namespace kestro::crt {

namespace {

// One "C" locale for the whole process, made on first use and kept: every
// formatting call switches the calling thread to it for the call's duration.
locale_t CLocale() {
  // A local static is initialised once even when threads arrive together.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// uselocale changes the calling thread alone, so other threads keep their locale. The destructor
// restores the previous one on every way out.
class TCLocaleScope {
public:
  TCLocaleScope() : Previous(uselocale(CLocale())) {}
  ~TCLocaleScope() { uselocale(Previous); }
  TCLocaleScope(const TCLocaleScope&) = delete;
  TCLocaleScope& operator=(const TCLocaleScope&) = delete;

private:
  locale_t Previous;
};

} // namespace

int my_vsprintf(char* buffer, const char* format, va_list args) {
  TCLocaleScope scope;
  return std::vsprintf(buffer, format, args);
}

int my_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  TCLocaleScope scope;
  return std::vsnprintf(buffer, size, format, args);
}

// No scope here, since my_vsnprintf opens one.
int my_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = my_vsnprintf(buffer, size, format, args);
  va_end(args);
  return result;
}

int my_fprintf(FILE* stream, const char* format, ...) {
  TCLocaleScope scope;
  va_list args;
  va_start(args, format);
  const int result = std::vfprintf(stream, format, args);
  va_end(args);
  return result;
}

FILE* my_fopen(const char* path, const char* mode) { return std::fopen(path, mode); }
// std::fclose must not be given null, so a null stream yields EOF here.
int my_fclose(FILE* stream) { return stream ? std::fclose(stream) : EOF; }
int my_fseek(FILE* stream, long offset, int whence) { return std::fseek(stream, offset, whence); }
long my_ftell(FILE* stream) { return std::ftell(stream); }

size_t my_fread(void* buffer, size_t size, size_t count, FILE* stream) {
  return std::fread(buffer, size, count, stream);
}

size_t my_fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  return std::fwrite(buffer, size, count, stream);
}

char* my_strtok(char* text, const char* separators) {
  // Each thread keeps its own position, so engines on different threads can
  // split their texts at the same time.
  static thread_local char* position = nullptr;
  // Pass the text on the first call and null afterwards. The text is overwritten, and runs of
  // separators count as one: "a,,b" gives "a", then "b".
  return strtok_r(text, separators, &position);
}

long my_strtol(const char* text, char** end, int base) { return std::strtol(text, end, base); }

// Reads "1.5" as 1.5 even where the thread's locale expects a comma.
double my_strtod(const char* text, char** end) { return strtod_l(text, end, CLocale()); }

} // namespace kestro::crt

namespace myutil {

kestro::TLibraryBinding& Library() {
#define KESTRO_CRT_ADDRESS(name) reinterpret_cast<void*>(&::kestro::crt::name),
  // Both tables expand from the same list, so entry i of one belongs to entry i of the other.
  static kestro::TLibraryBinding binding("myutil", "myutil",
                                         {KESTRO_MYUTIL_FUNCTIONS(KESTRO_SLOT_ENTRY)},
                                         {KESTRO_MYUTIL_FUNCTIONS(KESTRO_CRT_ADDRESS)});
#undef KESTRO_CRT_ADDRESS
  return binding;
}

} // namespace myutil
