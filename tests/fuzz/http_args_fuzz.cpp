// The argument records of zuno_fetch and zuno_upload_file, decoded from arbitrary JSON, against a
// reference decoder written over nlohmann/json's document: the same records succeed with the same
// fields, the same ones fail.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_scan.h"
#include "commands/http_args.h"

namespace {

using nlohmann::json;

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

// The fields of a record in declaration order, from its object form (last duplicate key wins,
// as in nlohmann's document) or its array form with exactly `count` elements.
std::optional<std::vector<std::optional<json>>> fields(const json& value,
                                                       const std::vector<std::string>& names) {
  // An empty slot means the key is absent, while a slot holding JSON null means it was written as
  // null; the readers below decide whether that matters.
  std::vector<std::optional<json>> out(names.size());
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (value.contains(names[i])) out[i] = value.at(names[i]);
    }
    // Missing keys are left to the readers and unknown keys are ignored, so an object never fails
    // here.
    return out;
  }
  // The array form has no way to leave a field out: a request needs four elements, with null for
  // an unused token or body, and three or five fail.
  if (value.is_array() && value.size() == names.size()) {
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = value[i];
    return out;
  }
  return std::nullopt;
}

// Absent, null and wrongly typed fields all fail alike, because the reference compares only
// success and values, not error texts.
std::optional<std::string> required_string(const std::optional<json>& field) {
  if (!field || !field->is_string()) return std::nullopt;
  return field->get<std::string>();
}

// Outer optional: the field reads; inner: its value.
std::optional<std::optional<std::string>> optional_string(const std::optional<json>& field) {
  // Returns a filled outer optional around an empty inner one. A plain std::nullopt here would
  // mean failure and refuse every record without a token.
  if (!field || field->is_null()) return std::optional<std::string>();
  if (!field->is_string()) return std::nullopt;
  return std::optional<std::string>(field->get<std::string>());
}

std::optional<std::vector<std::uint8_t>> byte_array(const std::optional<json>& field) {
  if (!field || !field->is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (const json& element : *field) {
    // nlohmann stores integers without a minus sign as unsigned, so 255 passes and 256 fails here,
    // while -1 reaches the signed branch. Fractions such as 1.0 match neither branch and fail. An
    // empty array succeeds with no bytes.
    if (element.is_number_unsigned()) {
      if (element.get<std::uint64_t>() > 255) return std::nullopt;
    } else if (element.is_number_integer()) {
      if (element.get<std::int64_t>() != 0) return std::nullopt;  // only -0 is negative text
    } else {
      return std::nullopt;
    }
    // The tests above leave only 0 to 255, so the cast loses nothing: [0,255,-0] gives 0, 255, 0.
    bytes.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
  }
  return bytes;
}

std::optional<zuno::HttpRequestArgs> reference_request(const json& value) {
  // The order of names fixes the meaning of array elements and must match both the indexes below
  // and the member order of HttpRequestArgs.
  auto f = fields(value, {"method", "url", "token", "body"});
  if (!f) return std::nullopt;
  auto method = required_string((*f)[0]);
  auto url = required_string((*f)[1]);
  auto token = optional_string((*f)[2]);
  auto body = optional_string((*f)[3]);
  // For token and body this tests the outer optional, so a field without a value passes.
  if (!method || !url || !token || !body) return std::nullopt;
  return zuno::HttpRequestArgs{*method, *url, *token, *body};
}

std::optional<zuno::UploadFileArgs> reference_upload(const json& value) {
  // Here url comes first and bytes last, unlike the request record, so an array in one record's
  // order doesn't fit the other.
  auto f = fields(value, {"url", "token", "filename", "mime_type", "bytes"});
  if (!f) return std::nullopt;
  auto url = required_string((*f)[0]);
  auto token = optional_string((*f)[1]);
  auto filename = required_string((*f)[2]);
  auto mime_type = required_string((*f)[3]);
  auto bytes = byte_array((*f)[4]);
  if (!url || !token || !filename || !mime_type || !bytes) return std::nullopt;
  return zuno::UploadFileArgs{*url, *token, *filename, *mime_type, *bytes};
}

}  // namespace

// One input goes through all three decoders as a top-level value, without the "args" wrapper of a
// real call. Each result is then compared with a reference built from nlohmann's document.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto valid = zuno::json::validate(text);
  if (!valid) return 0;
  auto request = zuno::decode_http_request_args(*valid);
  auto upload = zuno::decode_upload_file_args(*valid);
  auto bytes = zuno::json::decode_byte_array(*valid);
  // Done before the reference parse, so a failure must carry an error text even on input that
  // nlohmann refuses.
  if (!request) check(!request.error().empty());
  if (!upload) check(!upload.error().empty());
  if (!bytes) check(!bytes.error().empty());

  // Text nlohmann refuses (a lone surrogate escape, a number beyond a double) has no reference.
  json document = json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) return 0;

  auto expected_request = reference_request(document);
  // Agreement on success comes first; it makes reading expected_request below valid whenever
  // request holds a value.
  check(request.ok() == expected_request.has_value());
  if (request) {
    check(request->method == expected_request->method && request->url == expected_request->url &&
          request->token == expected_request->token && request->body == expected_request->body);
  }
  auto expected_upload = reference_upload(document);
  check(upload.ok() == expected_upload.has_value());
  if (upload) {
    check(upload->url == expected_upload->url && upload->token == expected_upload->token &&
          upload->filename == expected_upload->filename &&
          upload->mime_type == expected_upload->mime_type &&
          upload->bytes == expected_upload->bytes);
  }
  // Takes the whole document as the array, so the decoder is also compared on input that forms no
  // upload record.
  auto expected_bytes = byte_array(document);
  check(bytes.ok() == expected_bytes.has_value());
  if (bytes) check(*bytes == *expected_bytes);
  return 0;
}
