/*
 * Decodes the argument records of the two HTTP commands from validated JSON. `record_fields` first
 * lines up raw values with a table of field names, whether the page sent an object or an array.
 * The typed readers then decode those slots, and `read_into` moves the results into the record.
 * The order in `names`, the `texts` indices and the array form must agree, so a new field has to
 * be added to all of them together.
 */
#include "commands/http_args.h"

#include <array>

#include "base/json_scan.h"
#include "commands/arguments.h"

namespace zuno {
namespace {

using Error = std::string;

// Field values of a record, in declaration order; empty where the object form lacks the key.
template <std::size_t N>
using FieldTexts = std::array<std::optional<json::ValidJson>, N>;

// Puts the raw value of `names[i]` into slot i. An absent key is no error at this stage: its slot
// stays empty and the field's reader decides what that means.
template <std::size_t N>
Result<FieldTexts<N>, Error> record_fields(json::ValidJson value, std::string_view record,
                                           const std::array<std::string_view, N>& names) {
  FieldTexts<N> fields;
  switch (json::kind_of(value)) {
    case json::Kind::object:
      json::find_members(value, names, fields);
      return fields;
    case json::Kind::array: {
      auto elements = json::array_elements(value);
      // The array form has no keys, so only its length shows a missing field. Three elements for
      // four names give "invalid length 3, expected struct HttpRequestArgs with 4 elements".
      if (elements.size() < N) {
        return Result<FieldTexts<N>, Error>::failure(
            "invalid length " + std::to_string(elements.size()) + ", expected struct " +
            std::string(record) + " with " + std::to_string(N) + " elements");
      }
      if (elements.size() > N) {
        return Result<FieldTexts<N>, Error>::failure("invalid length " +
                                                     std::to_string(elements.size()) +
                                                     ", expected fewer elements in array");
      }
      // The lengths are equal here, so i is in range for both. An array cannot skip a field, so a
      // call without a token has to put null in that place.
      for (std::size_t i = 0; i < N; ++i) fields[i] = elements[i];
      return fields;
    }
    default:
      return Result<FieldTexts<N>, Error>::failure(
          "invalid type: " + json::describe_unexpected(value) + ", expected struct " +
          std::string(record));
  }
}

// Adds the field's name after the reason: a `url` of 5 reads "invalid type: integer `5`, expected
// a string in field `url`".
Error in_field(Error reason, std::string_view field) {
  reason += " in field `";
  reason += field;
  reason += "`";
  return reason;
}

Error missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

// A null counts as present, so it fails as a wrong type and not as a missing field.
Result<std::string, Error> required_string(const std::optional<json::ValidJson>& text,
                                           std::string_view field) {
  if (!text) return Result<std::string, Error>::failure(missing_field(field));
  auto value = decode_string_value(*text);
  if (!value) return Result<std::string, Error>::failure(in_field(value.error(), field));
  return value;
}

Result<std::optional<std::string>, Error> optional_string(
    const std::optional<json::ValidJson>& text, std::string_view field) {
  using R = Result<std::optional<std::string>, Error>;
  // A missing key and null both mean no value, while "" stays a present, empty string.
  if (!text || json::kind_of(*text) == json::Kind::null) return std::optional<std::string>();
  if (json::kind_of(*text) != json::Kind::string) {
    return R::failure(in_field(
        "invalid type: " + json::describe_unexpected(*text) + ", expected a string or null",
        field));
  }
  auto value = json::decode_string(*text);
  if (!value) return R::failure(in_field(value.error(), field));
  return std::optional<std::string>(std::move(value).value());
}

Result<std::vector<std::uint8_t>, Error> required_bytes(const std::optional<json::ValidJson>& text,
                                                        std::string_view field) {
  using R = Result<std::vector<std::uint8_t>, Error>;
  // The key is required even when the file travels beside the JSON; an empty array then stands in
  // for the bytes.
  if (!text) return R::failure(missing_field(field));
  auto bytes = decode_byte_array(*text);
  if (!bytes) return R::failure(in_field(std::move(bytes).error(), field));
  return bytes;
}

// Moves a decoded field into the record, or its reason into `error`: the fields are read in
// order and the first that fails is the one reported.
template <class T>
bool read_into(T& field, Result<T, Error> decoded, Error& error) {
  if (!decoded) {
    error = std::move(decoded).error();
    return false;
  }
  field = std::move(decoded).value();
  return true;
}

}  // namespace

Result<HttpRequestArgs, Error> decode_http_request_args(json::ValidJson value) {
  using R = Result<HttpRequestArgs, Error>;
  static constexpr std::array<std::string_view, 4> names = {"method", "url", "token", "body"};
  auto fields = record_fields(value, "HttpRequestArgs", names);
  if (!fields) return R::failure(std::move(fields).error());
  const auto& texts = *fields;
  HttpRequestArgs args;
  Error error;
  // The `||` chain stops at the first failure, so when `method` and `url` are both bad only
  // `method` is reported and `url` is not decoded.
  if (!read_into(args.method, required_string(texts[0], names[0]), error) ||
      !read_into(args.url, required_string(texts[1], names[1]), error) ||
      !read_into(args.token, optional_string(texts[2], names[2]), error) ||
      !read_into(args.body, optional_string(texts[3], names[3]), error)) {
    return R::failure(std::move(error));
  }
  return args;
}

Result<UploadFileArgs, Error> decode_upload_file_args(json::ValidJson value) {
  using R = Result<UploadFileArgs, Error>;
  // `arriving` has no name here because it does not come from the JSON; `zuno_upload_file` sets it
  // after decoding.
  static constexpr std::array<std::string_view, 5> names = {"url", "token", "filename", "mime_type",
                                                            "bytes"};
  auto fields = record_fields(value, "UploadFileArgs", names);
  if (!fields) return R::failure(std::move(fields).error());
  const auto& texts = *fields;
  UploadFileArgs args;
  Error error;
  // `bytes` is read last, so a bad text field is reported before the byte array is decoded.
  if (!read_into(args.url, required_string(texts[0], names[0]), error) ||
      !read_into(args.token, optional_string(texts[1], names[1]), error) ||
      !read_into(args.filename, required_string(texts[2], names[2]), error) ||
      !read_into(args.mime_type, required_string(texts[3], names[3]), error) ||
      !read_into(args.bytes, required_bytes(texts[4], names[4]), error)) {
    return R::failure(std::move(error));
  }
  return args;
}

}  // namespace zuno
