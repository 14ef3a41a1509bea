// A file's format by its name where its content only lets the libraries'
// probe guess. A download with junk in front of an MP3 looks a little like
// AMR to the probe (it scores it below what a matching extension counts
// for), and read as AMR it decodes to a minute of noise; the MP3 demuxer,
// asked for, steps over the junk to the sound.
#pragma once

#include "LibPtr.h"

#include <functional>
#include <string>

namespace kestro {

// Opens the file with `format` and finds its streams; null when it cannot.
using TOpenAs = std::function<TInputContextPtr(const AVInputFormat* format)>;

// `opened` (probed: no format was asked for; streams found) is replaced by
// `fileName` opened as the format its extension names, where the probe's
// guess was weak, took the file for a format that does not claim the
// extension, and the named format finds pictures or sound in it. Returns
// whether it was replaced; `guessed` then holds the probe's guess.
bool PreferNamedFormat(const std::string& fileName, TInputContextPtr& opened, const TOpenAs& open,
                       std::string& guessed);

// `fileName` opened as `format` (null: as probed, or as its name says where
// PreferNamedFormat would have it) with its streams found; null when it
// cannot be, `error` then the libraries' code (0: the streams could not be
// found).
TInputContextPtr OpenMediaFile(const std::string& fileName, const AVInputFormat* format, int& error);

} // namespace kestro
