/*
 * Parses one JSON text into a rapidjson document while holding its nesting to a limit. A streaming
 * reader runs inside Document::Populate, and its events go through a counting handler to the
 * document, which builds the tree from them. When the handler returns false the reader stops with
 * an error, so a level too many and a syntax error take the same way out. After a failure the
 * document is null.
 */
#include "rollhub/json_text.hpp"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace rollhub {

namespace {

// Passes every event on to the document and refuses the one that opens a level too many.
class DepthLimited {
 public:
  DepthLimited(rapidjson::Document& doc, std::size_t maxDepth) : doc_(doc), max_(maxDepth) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return doc_.RawNumber(s, n, copy); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
  bool StartObject() { return enter() && doc_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndObject(n);
  }
  bool StartArray() { return enter() && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndArray(n);
  }
  // True once a level too many was refused.
  bool refused() const { return refused_; }

 private:
  bool enter() {
    // The level is counted before the comparison: with a limit of 2, the third "[" of "[[[" makes
    // the depth 3 and is refused.
    if (++depth_ <= max_) return true;
    refused_ = true;
    return false;
  }

  rapidjson::Document& doc_;
  std::size_t max_;
  std::size_t depth_ = 0;
  bool refused_ = false;
};

}  // namespace

bool parseJsonText(rapidjson::Document& doc, std::string_view text, std::size_t maxDepth, JsonError* error) {
  // Populate returns the document and not the outcome, so the lambda carries the result out
  // through this variable.
  bool ok = false;
  auto generate = [&](rapidjson::Document& handler) {
    rapidjson::MemoryStream ms(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
    rapidjson::Reader reader;
    DepthLimited limited(handler, maxDepth);
    // The iterative parser keeps its state on a heap stack, so deep nesting does not use up the
    // call stack.
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseIterativeFlag>(is, limited);
    ok = !result.IsError();
    if (!ok && error) {
      // Tells a depth refusal from a syntax error. The caller's error is written on failure alone
      // and may be null.
      error->tooDeep = limited.refused();
      error->message = std::string(rapidjson::GetParseError_En(result.Code())) + " at byte " +
                       std::to_string(result.Offset());
    }
    return ok;
  };
  doc.SetNull();
  doc.Populate(generate);
  if (!ok) doc.SetNull();
  return ok;
}

}  // namespace rollhub
