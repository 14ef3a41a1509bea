/*
 * Walks the arguments once, setting flags for options and collecting the rest as files. An unknown
 * option does not end the walk, so a later --help or --version still counts, and main answers
 * those before the error.
 */
#include "WindowArgs.h"

#include <QUrl>

const char* const WindowUsage =
    "Usage: kestrovideo [OPTIONS] [FILE...]\n"
    "Opens the converter's window with every FILE in its list.\n"
    "\n"
    "      --in-process   run the jobs inside the window, not in kestroconvert workers\n"
    "  -h, --help         print this and exit\n"
    "      --version      print the version and the worker program the window uses\n"
    "  --                 what follows is a file, even when it begins with \"-\"\n";

TWindowArgs ParseWindowArgs(const QStringList& arguments) {
  TWindowArgs args;
  bool options = true;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& arg = arguments[i];
    // Only the first -- ends the options: "-- -h" lists a file named -h, and a second -- is a file
    // too.
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.size() > 1 && arg.startsWith('-')) {
      if (arg == "--in-process")
        args.InProcess = true;
      else if (arg == "-h" || arg == "--help")
        args.Help = true;
      else if (arg == "--version")
        args.Version = true;
      else if (args.Error.isEmpty())
        args.Error = "unknown option '" + arg + "'";
    } else if (arg.startsWith("file://")) {
      // Some launchers pass addresses even for local files.
      args.Files << QUrl(arg).toLocalFile();
    } else {
      // A lone "-" lands here as well.
      args.Files << arg;
    }
  }
  return args;
}
