// Disk files: an OwlFile over a C stream.
//
// The open mode is a bit set: kDiskFileRead, kDiskFileWrite, kDiskFileCloseStream (close
// the stream when the object is closed) and kDiskFileCloseCallback (hand the stream to a
// close callback instead). Three modes are used: 5 (read, owns the stream), 6 (write, owns
// the stream) and 10 (write, closed through the callback).
//
// Reading a file without the read bit, writing or flushing one without the write bit and
// seeking one without the read bit latch OWLERR_FILE_BADOP; a stream operation that fails
// latches OWLERR_FILE_OPFAIL with the position and the system error number.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include "pipeline/owl_file.h"

namespace owl {

inline constexpr unsigned kDiskFileRead = 1;
inline constexpr unsigned kDiskFileWrite = 2;
inline constexpr unsigned kDiskFileCloseStream = 4;
inline constexpr unsigned kDiskFileCloseCallback = 8;

/// Called with the stream when a mode-10 file is closed; returns 0 on success. The stream
/// is the callback's from then on, whatever it returns.
using FileCloseCallback = std::function<int32_t(std::FILE* stream)>;

/// Opens a file object for reading over `stream` (mode 5; the object owns the stream).
/// The file length is taken from the system when the stream is a regular file, else -1.
/// Returns nullptr when stream is null or memory runs out (the stream is closed then).
std::unique_ptr<OwlFile> open_disk_file_read(std::FILE* stream);

/// Opens a file object for writing over `stream` (mode 6; the object owns the stream).
/// Returns nullptr when stream is null or memory runs out (the stream is closed then).
std::unique_ptr<OwlFile> open_disk_file_write(std::FILE* stream);

/// Opens a file object for writing that hands the stream to `on_close` when closed
/// (mode 10). Returns nullptr when stream is null or memory runs out (the stream is then
/// left to the caller).
std::unique_ptr<OwlFile> open_disk_file_write(std::FILE* stream, FileCloseCallback on_close);

/// The open mode of a disk file object, or 0 for any other file object.
unsigned disk_file_mode(const OwlFile& file);

}  // namespace owl
