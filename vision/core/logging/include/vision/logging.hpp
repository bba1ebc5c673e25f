#pragma once
// The vision service's loggers: one main logger per name with its children, levels,
// handlers (file, standard stream, memory buffer, discarding) and the line layout, all set
// up from the configuration's "logging" section and built on spdlog sinks.
//
// A name "N" is a main logger; "N.c" (and deeper) is one of its children. Children have no
// level and no handler of their own: their records are filtered by N's level and written
// by N's handlers. Every logger of one tree shares one sink that holds that state, so a
// reconfiguration takes hold for every logger of the tree at once.

#include "vision/forms.hpp"

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vision::logging {

// Level text: NOTSET 0, DEBUG 10, INFO 20, WARNING 30, ERROR 40, CRITICAL 50, bare or as
// "logging.INFO", or a decimal integer (text or JSON integer). Anything else: ValueError.
int level_number(const json& level);
// The spdlog level that lets exactly the records at or above `number` pass
// (NOTSET and below: trace; above 50: off).
spdlog::level::level_enum spdlog_level(int number);

// "stdout"/"sys.stdout" or "stderr"/"sys.stderr"; anything else: ValueError.
enum class Stream { out, err };
Stream stream_of(const json& text);

// A line formatter from a layout with the placeholders %(asctime)s ("2026-12-17
// 21:50:47,123", local time), %(name)s, %(levelname)s, %(levelno)s, %(message)s and %% for
// a literal %; every other character is written as it stands. A '%' that starts neither
// (an unknown name, a missing 's', a lone '%'): ValueError.
std::unique_ptr<spdlog::formatter> make_formatter(const std::string& layout);

// The logger of this full name, the same object on every call for the life of the process.
// An empty name, or one with an empty part: ValueError.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);
// get_logger(parent->name() + "." + child)
std::shared_ptr<spdlog::logger> get_child(const std::shared_ptr<spdlog::logger>& parent,
                                          const std::string& child);

// Sets up the main logger `main` from the "logging" section: propagate, level, one
// formatter for every handler, the file handler on records_dir / (prefix_name + NAME +
// extens_name), the stream handler, a memory buffer in front of either, and the
// discarding handler when `enable` is the boolean false. Handlers of an earlier configure
// are flushed, closed and detached first. Entries are read in that order, only where
// their branch is switched on; a missing one throws std::out_of_range naming it
// ("missing configuration entry logging.file.level"), a value of the wrong kind
// ValueError, a log file that cannot be opened std::system_error. What was set before the
// failing entry stays set. `main` must be a main logger (its name holds no point).
//
// With propagate true, records that pass the main logger's level also go to the sinks of
// spdlog::default_logger() (each sink's own level applies).
void configure(const std::shared_ptr<spdlog::logger>& main, const json& logging,
               const std::filesystem::path& records_dir, const std::string& NAME);

// Flushes and closes every handler of every main logger (memory buffers pass on what they
// hold first); the log files are complete afterwards. The handlers stay attached: a record
// logged afterwards still reaches them (a closed file opens again for appending, a closed
// buffer passes it straight on) until the next configure detaches them.
void shutdown();

}  // namespace vision::logging
