#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/mcp/json_rpc.hpp"

namespace platform::mcp {

/// The protocol version this framework speaks and answers at initialize.
inline constexpr const char* kProtocolVersion = "2025-11-25";

/// Who is on either end: name and version, optionally title and description.
struct Implementation {
  std::string name;
  std::optional<std::string> title;
  std::string version;
  std::optional<std::string> description;
};
Json to_json(const Implementation& info);

/// The answer to "initialize". `capabilities` is written exactly as given.
struct InitializeResult {
  std::string protocol_version = kProtocolVersion;
  Json capabilities = Json::object();
  Implementation server_info;
  std::optional<std::string> instructions;
};
Json to_json(const InitializeResult& result);

/// How a tool may be run as a task; a tool that declares nothing is Forbidden.
enum class TaskSupport : std::uint8_t { Forbidden, Optional, Required };

/// A tool definition as listed. The input schema is shared, never copied, between
/// the definitions of one tool.
struct Tool {
  std::string name;
  std::string description;
  std::shared_ptr<const Json> input_schema;
  std::optional<std::string> title;
  std::optional<TaskSupport> task_support;
};
/// {"name", "description", "inputSchema"} plus only the optional members that are set.
Json to_json(const Tool& tool);

struct TextContent {
  std::string text;
};
struct ImageContent {
  std::string data;  ///< base64
  std::string mime_type;
};
/// A text item whose text is already written as a JSON string literal,
/// quotes included: a large answer is escaped once, where it is made, and
/// copied into the response line as it is.
struct EscapedTextContent {
  std::string json_string;
  /// The rest of the literal after `json_string`, in pieces: rows written
  /// on several threads are carried as they were written, never joined.
  std::vector<std::string> more = {};

  /// The literal's size in bytes.
  [[nodiscard]] std::size_t size() const noexcept;
  /// The whole literal in one string.
  [[nodiscard]] std::string joined() const;
};
using Content = std::variant<TextContent, ImageContent, EscapedTextContent>;
Json to_json(const Content& content);

/// The result of "tools/call".
struct CallToolResult {
  std::vector<Content> content;
  std::optional<Json> structured_content;
  std::optional<bool> is_error;
};
Json to_json(const CallToolResult& result);
/// The same result as compact JSON text, written without a JSON tree for the
/// text items (the same bytes as `dump_compact(to_json(result))`).
std::string call_tool_result_text(const CallToolResult& result);
/// The same bytes in consecutive pieces: each large escaped text is moved
/// into pieces of its own (its own pieces, if it has several) instead of
/// being copied.
std::vector<std::string> call_tool_result_pieces(CallToolResult result);

struct PromptArgument {
  std::string name;
  std::optional<std::string> description;
  bool required = false;
};

struct Prompt {
  std::string name;
  std::optional<std::string> description;
  std::vector<PromptArgument> arguments;
};
Json to_json(const Prompt& prompt);

enum class Role : std::uint8_t { User, Assistant };

struct PromptMessage {
  Role role = Role::User;
  std::string text;
};

struct GetPromptResult {
  std::optional<std::string> description;
  std::vector<PromptMessage> messages;
};
Json to_json(const GetPromptResult& result);

struct Resource {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};
Json to_json(const Resource& resource);

struct ResourceTemplate {
  std::string uri_template;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};
Json to_json(const ResourceTemplate& resource_template);

struct TextResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  std::string text;
  /// `text` is already written as a JSON string literal, quotes included: a
  /// large body is escaped once, where it is made, and copied into the
  /// response line as it is.
  bool text_is_literal = false;
};

struct ReadResourceResult {
  std::vector<TextResourceContents> contents;
};
Json to_json(const ReadResourceResult& result);
/// The same result as compact JSON text, written without a JSON tree for the
/// texts (the same bytes as `dump_compact(to_json(result))`).
std::string read_resource_result_text(const ReadResourceResult& result);

// Decoded request parameters.

struct InitializeParams {
  Json raw = Json::object();  ///< the whole parameters, kept as the peer's information
  std::string client_name;
  std::string client_version;
};

struct CallToolParams {
  std::string name;
  std::optional<Json> arguments;  ///< an object, absent when the request has none
  std::optional<Json> task;       ///< present when the client asks for a task
};

struct GetPromptParams {
  std::string name;
  std::optional<Json> arguments;
};

struct UriParams {
  std::string uri;
};

}  // namespace platform::mcp
