// The one scale of log levels: what the engine reports at, what the
// converter component shows, and, through one mapping each way, the media
// libraries' own scale.
#pragma once

namespace kestro {

enum TLogLevel { llQuiet, llError, llInfo, llDebug, llAll };

// The "v" option's verbosity, -1 (quiet) to 3 (all), as a level and back;
// below -1 is quiet, above 3 all.
TLogLevel LogLevelOfVerbosity(int verbosity);
int VerbosityOf(TLogLevel level);

// The libraries' level that shows what `level` asks for, and the level a
// library line of `libraryLevel` is shown at (warnings count as information).
int LibraryLevelOf(TLogLevel level);
TLogLevel LogLevelOfLibrary(int libraryLevel);

} // namespace kestro
