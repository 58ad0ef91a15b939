// Stand-in for the viewer package's `settings` module: the file names and
// limits the archive side reads. Compiled defaults; a program may assign
// other values at start-up, before the event loop runs (they are read on the
// loop thread and on extraction workers, never written concurrently).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zolto::log::commands::settings {

// JSON cache of a parsed results document, inside an archive's working directory.
extern std::string CACHED_RESULT_FILE;
// Health file of a run, inside an archive's working directory; read, never written here.
extern std::string ZOLTO_HEALTH_FILE;
// Bound on the bytes one extraction of an archive may write, so a zip bomb
// fails instead of filling the disk.
extern std::int64_t MAX_EXTRACTED_SIZE;
// Bound on the members of one zip archive: a larger central directory is
// refused before it is planned, so one archive cannot stall every request.
extern std::int64_t MAX_ZIP_MEMBERS;
// Budget of extracted bytes kept in working directories at once, across
// every archive of the process; past it the extracted content of the least
// recently used archives is removed (their caches stay) and extracted again
// on their next use. Zero or less: no budget.
extern std::int64_t EXTRACTED_BUDGET;
// Budget of the documents the server writes as files of its own (a run's
// document too big to hold whole in memory, without a result store), in
// bytes on disk at once; past it the least recently sent are removed and
// written again when next asked for.
extern std::int64_t DOCUMENT_FILES_BUDGET;
// Bound on the bytes of one XML results file a parser loads: its tree takes
// several times the file's size in memory.
extern std::int64_t MAX_XML_SIZE;
// Bound on the memory every parse of the process takes together (a results
// file's bytes, their conversion to UTF-8, the tree and the records) and
// the caches derived from parses: a file of many small elements takes many
// times its size, and a page parses its archives side by side. A quarter
// of the physical memory unless the program sets it.
extern std::int64_t MAX_PARSE_MEMORY;
// Bound on the caches derived from a run's files (the robot messages read
// for section pages), all archives together; past it the least recently
// used go. Their bytes count in MAX_PARSE_MEMORY too.
extern std::int64_t DERIVED_CACHE_MEMORY;
// The namespace URI of the result-details report's schema; every element
// the report's parser reads is in it.
extern std::string RESULTS_DETAILS_NAMESPACE;
// Bound on the bytes one log page may hold (a byte window's page, the
// lines of a line page, one line of a log): past it a read fails with a
// clear error instead of exhausting memory.
extern std::int64_t MAX_PAGE_BYTES;
// Descriptors of extracted files kept open between log pages, across every
// archive (the least recently used closed past it); zero keeps none. Read
// once, at the first page; never more than a thirty-second of the
// process's descriptor limit.
extern std::int64_t OPEN_FILE_CACHE;
// How long work that every client asking for it has left (a parse, a
// document's text) goes on before it is cancelled, in milliseconds: a
// client that gave up on its own timeout and asks again joins it instead
// of starting it anew. Zero cancels it at once.
extern std::int64_t LEFT_WORK_GRACE_MS;
// The environment root: archives of user U are searched under
// VENV_PATH/users/U/archive, run-info directories under .../runinfo.
extern std::filesystem::path VENV_PATH;
// The user's own directory: archives under USER_ARCHIVES_DIRECTORY/archive.
extern std::filesystem::path USER_ARCHIVES_DIRECTORY;

}  // namespace zolto::log::commands::settings
