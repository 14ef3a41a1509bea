/*
 * Converts between three scales by value alone and holds no state: the option's verbosity, the
 * engine's level and the libraries' level.
 */
#include "LogLevel.h"

extern "C" {
#include <libavutil/log.h>
}

namespace kestro {

TLogLevel LogLevelOfVerbosity(int verbosity) {
  if (verbosity < 0)
    return llQuiet;
  if (verbosity >= int(llAll) - 1)
    return llAll;
  // The enum sits one step above the verbosity scale: 0 becomes 1, llError, and 2 becomes 3,
  // llDebug.
  return TLogLevel(verbosity + 1);
}

int VerbosityOf(TLogLevel level) { return int(level) - 1; }

int LibraryLevelOf(TLogLevel level) {
  switch (level) {
  case llQuiet: return AV_LOG_QUIET;
  case llError: return AV_LOG_ERROR;
  case llInfo: return AV_LOG_INFO;
  case llDebug: return AV_LOG_DEBUG;
  case llAll: return AV_LOG_TRACE;
  }
  return AV_LOG_INFO;
}

TLogLevel LogLevelOfLibrary(int libraryLevel) {
  if (libraryLevel <= AV_LOG_ERROR)
    return llError;
  if (libraryLevel <= AV_LOG_INFO)
    return llInfo;
  if (libraryLevel <= AV_LOG_DEBUG)
    return llDebug;
  return llAll;
}

} // namespace kestro
