/*
 * Turns the protocol's result and listing types into JSON, along two routes. The to_json overloads
 * build a tree, from a result down to its items; an optional field without a value is left out
 * rather than written as null, except a tool's input schema, which gets a default. The writers for
 * tool results and resource contents compose the text directly, so that a long text that is
 * already escaped is copied or moved instead of being parsed and dumped again. Both routes spell
 * out the same keys, so a key changed in one has to be changed in the other.
 */
#include "platform/mcp/model.hpp"

#include "platform/mcp/json_builder.hpp"
#include "platform/mcp/json_string.hpp"
#include "platform/text/utf8.hpp"

namespace platform::mcp {

Json to_json(const Implementation& info) {
  Json out = Json::object();
  out["name"] = info.name;
  if (info.title) out["title"] = *info.title;
  out["version"] = info.version;
  if (info.description) out["description"] = *info.description;
  return out;
}

Json to_json(const InitializeResult& result) {
  Json out = Json::object();
  out["protocolVersion"] = result.protocol_version;
  out["capabilities"] = result.capabilities;
  out["serverInfo"] = to_json(result.server_info);
  if (result.instructions) out["instructions"] = *result.instructions;
  return out;
}

namespace {
const char* task_support_name(TaskSupport support) {
  switch (support) {
    case TaskSupport::Forbidden:
      return "forbidden";
    case TaskSupport::Optional:
      return "optional";
    case TaskSupport::Required:
      return "required";
  }
  // Reached only by a value outside the enumerators above, which then reads as forbidden.
  return "forbidden";
}
}  // namespace

Json to_json(const Tool& tool) {
  Json out = Json::object();
  out["name"] = tool.name;
  if (tool.title) out["title"] = *tool.title;
  out["description"] = tool.description;
  // A tool without a schema gets {"type":"object"}, so the key is present either way.
  out["inputSchema"] = tool.input_schema ? *tool.input_schema : Json{{"type", "object"}};
  if (tool.task_support) {
    out["execution"] = Json{{"taskSupport", task_support_name(*tool.task_support)}};
  }
  return out;
}

// Counts json_string and the pieces in `more` together, so a text made of many short pieces is
// large when their sum is. joined() reserves by it and call_tool_result_pieces() compares it with
// kOwnPiece.
std::size_t EscapedTextContent::size() const noexcept {
  std::size_t n = json_string.size();
  for (const auto& piece : more) n += piece.size();
  return n;
}

std::string EscapedTextContent::joined() const {
  std::string out;
  out.reserve(size());
  out += json_string;
  for (const auto& piece : more) out += piece;
  return out;
}

Json to_json(const Content& content) {
  Json out = Json::object();
  if (const auto* text = std::get_if<TextContent>(&content)) {
    out["type"] = "text";
    out["text"] = text->text;
  } else if (const auto* image = std::get_if<ImageContent>(&content)) {
    out["type"] = "image";
    out["data"] = image->data;
    out["mimeType"] = image->mime_type;
  } else {
    out["type"] = "text";
    // The joined text is a JSON string literal, quotes included, so it is parsed back into a
    // value. Stored as it is, "hi" would be escaped a second time and come out as "\"hi\"".
    out["text"] = parse_ordered_or_discarded(std::get<EscapedTextContent>(content).joined());
  }
  return out;
}

Json to_json(const CallToolResult& result) {
  Json out = Json::object();
  Json content = Json::array();
  for (const auto& item : result.content) content.push_back(to_json(item));
  out["content"] = std::move(content);
  if (result.structured_content) out["structuredContent"] = *result.structured_content;
  if (result.is_error) out["isError"] = *result.is_error;
  return out;
}

namespace {

// An escaped text at least this long travels as a piece of its own.
constexpr std::size_t kOwnPiece = 64 * 1024;

// Writes `result` into `pieces`, appending to the last one; `take` moves a
// large escaped text into a piece of its own (or gives false to have it
// copied).
template <class Take>
void write_call_tool_result(const CallToolResult& result, std::vector<std::string>& pieces,
                            Take take) {
  // Points into the vector, whose growth may move its strings: once `take` has appended pieces,
  // this pointer must be set anew before it is used. `pieces` must hold at least one string on
  // entry.
  std::string* out = &pieces.back();
  *out += "{\"content\":[";
  bool first = true;
  for (std::size_t i = 0; i < result.content.size(); ++i) {
    const auto& item = result.content[i];
    if (!first) out->push_back(',');
    first = false;
    if (const auto* text = std::get_if<EscapedTextContent>(&item)) {
      *out += "{\"type\":\"text\",\"text\":";
      // On true the text is already in `pieces`, and a fresh string is opened for what follows it,
      // so that the pieces joined in order give the whole document.
      if (take(i)) {
        out = &pieces.emplace_back();
      } else {
        *out += text->json_string;
        for (const auto& piece : text->more) *out += piece;
      }
      out->push_back('}');
    } else if (const auto* plain = std::get_if<TextContent>(&item);
               plain != nullptr && platform::utf8::is_valid(plain->text)) {
      // The same bytes as the dump of to_json(item), without building it.
      *out += "{\"type\":\"text\",\"text\":\"";
      append_escaped(*out, plain->text);
      *out += "\"}";
    } else {
      *out += dump_compact(to_json(item));
    }
  }
  out->push_back(']');
  if (result.structured_content) {
    *out += ",\"structuredContent\":";
    *out += dump_compact(*result.structured_content);
  }
  if (result.is_error) *out += *result.is_error ? ",\"isError\":true" : ",\"isError\":false";
  out->push_back('}');
}

}  // namespace

std::string call_tool_result_text(const CallToolResult& result) {
  // An estimate: 64 bytes for the framing plus the escaped texts. Plain texts, images and
  // structured content are not counted and may make the string grow.
  std::size_t size = 64;
  for (const auto& item : result.content) {
    if (const auto* text = std::get_if<EscapedTextContent>(&item)) size += text->size();
  }
  std::vector<std::string> pieces(1);
  pieces.front().reserve(size);
  write_call_tool_result(result, pieces, [](std::size_t) { return false; });
  // An element of a vector is not moved by a plain return; without std::move the whole text would
  // be copied.
  return std::move(pieces.front());
}

// Takes the result by value because large texts are moved out of it while the writer reads the
// same object. That works since the writer does not touch an item's text again once `take` gave
// true. A single escaped text of 70000 bytes, held in json_string alone, gives three pieces: the
// opening up to "text":, the text itself, and the closing }]}.
std::vector<std::string> call_tool_result_pieces(CallToolResult result) {
  std::vector<std::string> pieces(1);
  write_call_tool_result(result, pieces, [&](std::size_t i) {
    auto* text = std::get_if<EscapedTextContent>(&result.content[i]);
    // 65535 bytes are still copied, 65536 are moved. False must come before the first push_back,
    // as the writer then goes on using its pointer into `pieces`.
    if (text == nullptr || text->size() < kOwnPiece) return false;
    pieces.push_back(std::move(text->json_string));
    for (auto& piece : text->more) pieces.push_back(std::move(piece));
    return true;
  });
  return pieces;
}

Json to_json(const Prompt& prompt) {
  Json out = Json::object();
  out["name"] = prompt.name;
  if (prompt.description) out["description"] = *prompt.description;
  // The array is written even when the prompt has no arguments, and `required` is stated for each
  // one, true or false.
  Json args = Json::array();
  for (const auto& arg : prompt.arguments) {
    Json a = Json::object();
    a["name"] = arg.name;
    if (arg.description) a["description"] = *arg.description;
    a["required"] = arg.required;
    args.push_back(std::move(a));
  }
  out["arguments"] = std::move(args);
  return out;
}

Json to_json(const GetPromptResult& result) {
  Json out = Json::object();
  if (result.description) out["description"] = *result.description;
  Json messages = Json::array();
  for (const auto& message : result.messages) {
    Json m = Json::object();
    // A role other than User is written as assistant.
    m["role"] = message.role == Role::User ? "user" : "assistant";
    m["content"] = Json{{"type", "text"}, {"text", message.text}};
    messages.push_back(std::move(m));
  }
  out["messages"] = std::move(messages);
  return out;
}

namespace {
// The keys that resources and resource templates have in common; the callers add `uri` or
// `uriTemplate` themselves.
void put_descriptive(Json& out, const std::string& name, const std::optional<std::string>& title,
                     const std::optional<std::string>& description,
                     const std::optional<std::string>& mime_type) {
  out["name"] = name;
  if (title) out["title"] = *title;
  if (description) out["description"] = *description;
  if (mime_type) out["mimeType"] = *mime_type;
}
}  // namespace

Json to_json(const Resource& resource) {
  Json out = Json::object();
  out["uri"] = resource.uri;
  put_descriptive(out, resource.name, resource.title, resource.description, resource.mime_type);
  return out;
}

Json to_json(const ResourceTemplate& resource_template) {
  Json out = Json::object();
  out["uriTemplate"] = resource_template.uri_template;
  put_descriptive(out, resource_template.name, resource_template.title,
                  resource_template.description, resource_template.mime_type);
  return out;
}

Json to_json(const ReadResourceResult& result) {
  Json contents = Json::array();
  for (const auto& item : result.contents) {
    Json c = Json::object();
    c["uri"] = item.uri;
    if (item.mime_type) c["mimeType"] = *item.mime_type;
    c["text"] = item.text_is_literal ? parse_ordered_or_discarded(item.text) : Json(item.text);
    contents.push_back(std::move(c));
  }
  Json out = Json::object();
  out["contents"] = std::move(contents);
  return out;
}

// Gives the text form of the tree built above without holding that tree. A literal goes in byte
// for byte, so it must be one complete JSON value.
std::string read_resource_result_text(const ReadResourceResult& result) {
  // Only a starting size: an item with a 10-byte uri and a 100-byte text reserves 32 + 10 + 100 +
  // 64 = 206 bytes. Escapes and long mime types may exceed it.
  std::size_t size = 32;
  for (const auto& item : result.contents) size += item.uri.size() + item.text.size() + 64;
  std::string out;
  out.reserve(size);
  out += "{\"contents\":[";
  bool first = true;
  for (const auto& item : result.contents) {
    if (!first) out.push_back(',');
    first = false;
    // Small texts go through the tree's own writer (its replacement rule
    // included); only a literal is copied as it is.
    out += "{\"uri\":";
    out += dump_compact(Json(item.uri));
    if (item.mime_type) {
      out += ",\"mimeType\":";
      out += dump_compact(Json(*item.mime_type));
    }
    out += ",\"text\":";
    out += item.text_is_literal ? item.text : dump_compact(Json(item.text));
    out.push_back('}');
  }
  out += "]}";
  return out;
}

}  // namespace platform::mcp
