#include "rollhub/imu_bias_file.hpp"

#include "rollhub/common.hpp"
#include "rollhub/json_text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace rollhub {
namespace {

// The whole file; nothing when it cannot be read or is refused (a link, another user's
// file or one every user can write: its offsets would steer the cart), which is logged.
std::optional<std::string> slurp(const std::string& path, spdlog::logger& logger) {
  auto read = readOwnFile(path, &logger, "imu bias json");
  if (read.outcome != platform::BoundedRead::Outcome::read) return std::nullopt;
  return std::move(read.text);
}

// Parses strict JSON whose top level is an object; anything else counts as unparsable.
bool parse_object(const std::string& text, rapidjson::Document& doc) {
  return parseJsonText(doc, text) && doc.IsObject();
}

bool write_doc(const std::string& path, const rapidjson::Document& doc) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
  if (!doc.Accept(writer)) return false;  // a non-finite value has no JSON form
  // A temporary file beside it, synced and renamed: a link at the path is replaced, not followed.
  return write_file_atomic(path, std::string(buf.GetString(), buf.GetSize()), kOwnFileMode);
}

bool write_single(const std::string& path, std::string_view key, double value) {
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& a = doc.GetAllocator();
  doc.AddMember(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), a),
                rapidjson::Value(value), a);
  return write_doc(path, doc);
}

}  // namespace

bool ImuBiasRead::complete() const {
  for (const auto& v : values)
    if (!v) return false;
  return parsed;
}

ImuBiasRead read_imu_bias_file(const std::string& path, spdlog::logger& logger) {
  ImuBiasRead out;
  auto text = slurp(path, logger);
  if (!text) return out;
  rapidjson::Document doc;
  if (!parseJsonText(doc, *text)) return out;
  out.parsed = true;
  logger.debug("open imu bias json:{}", path);
  if (!doc.IsObject()) return out;  // parsed, but holds none of the members
  for (size_t i = 0; i < kImuBiasKeys.size(); ++i) {
    const auto key = kImuBiasKeys[i];
    auto it = doc.FindMember(rapidjson::Value(rapidjson::StringRef(key.data(), key.size())));
    // Only a number written with a fraction or an exponent counts; an integer is missing.
    if (it == doc.MemberEnd() || !it->value.IsDouble()) continue;
    out.values[i] = it->value.GetDouble();
    logger.info("imu bias {} :{}", key, *out.values[i]);
  }
  return out;
}

bool modify_imu_bias_file(const std::string& path, std::string_view key, double value,
                          spdlog::logger& logger) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    logger.debug("create imu bias json {}:{}", key, value);
    return write_single(path, key, value);
  }
  auto text = slurp(path, logger);
  rapidjson::Document doc;
  if (!text || !parse_object(*text, doc)) {
    logger.debug("reset imu bias json {}:{}", key, value);
    return write_single(path, key, value);
  }
  auto& a = doc.GetAllocator();
  auto it = doc.FindMember(rapidjson::Value(rapidjson::StringRef(key.data(), key.size())));
  if (it != doc.MemberEnd()) {
    // Replaced whatever it held, so the value is the one the next read finds.
    it->value.SetDouble(value);
    logger.debug("modify imu bias {}:{}", key, value);
  } else {
    doc.AddMember(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), a),
                  rapidjson::Value(value), a);
    logger.debug("insert imu bias {}:{}", key, value);
  }
  return write_doc(path, doc);
}

}  // namespace rollhub
