// Parameters of the extended protocol: the types of those the engine could
// not resolve, and the values a Bind gives, read in the client's forms
// (bytea input, array literals, binary values) before they reach the engine.

#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/handles.hpp"
#include "server/session/session_state.hpp"
#include "sql/pg_input.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::server::session {

namespace {

constexpr std::string_view kIndeterminateDatatype = "42P18";
constexpr std::string_view kInvalidBinaryRepresentation = "22P03";

// The engine type for a parameter type a client declared; "" when the
// declaration leaves it open (0) or names a type without a plain match.
std::string declared_type(std::uint32_t oid) {
  namespace o = proto::oid;
  switch (oid) {
    case o::kBool:
      return "BOOLEAN";
    case o::kBytea:
      return "BLOB";
    case o::kInt8:
      return "BIGINT";
    case o::kInt2:
      return "SMALLINT";
    case o::kInt4:
      return "INTEGER";
    case o::kText:
    case o::kVarchar:
    case o::kBpchar:
    case o::kJson:
      return "VARCHAR";
    case o::kFloat4:
      return "FLOAT";
    case o::kFloat8:
      return "DOUBLE";
    case o::kDate:
      return "DATE";
    case o::kTime:
      return "TIME";
    case o::kTimestamp:
      return "TIMESTAMP";
    case o::kTimestampTz:
      return "TIMESTAMPTZ";
    case o::kInterval:
      return "INTERVAL";
    default:
      return {};
  }
}

// Whether the parameter at tokens[i] carries a type of its own: `$n::T`
// or `CAST($n AS T)`.
bool cast_in_place(const std::vector<sql::Token>& tokens, std::size_t i) {
  if (i + 1 < tokens.size() && tokens[i + 1].is_operator("::")) return true;
  return i >= 2 && i + 1 < tokens.size() && tokens[i - 1].is_punct('(') &&
         (tokens[i - 2].is_keyword("CAST") || tokens[i - 2].is_keyword("TRY_CAST")) &&
         tokens[i + 1].is_keyword("AS");
}

// `sql` with each `$n` of `types` written as a cast of itself to that type
// (to the first type, then to the second where a pair is given); `all` also
// casts the parameters that carry a type of their own.
using ParameterTypes = std::map<idx_t, std::pair<std::string, std::string>>;
std::string cast_parameters(const std::string& sql, const ParameterTypes& types, bool all) {
  auto tokens = sql::tokenize(sql);
  if (!tokens) return sql;
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const auto& t = (*tokens)[i];
    if (t.kind != sql::TokenKind::Parameter) continue;
    if (!all && cast_in_place(*tokens, i)) continue;
    const idx_t n = std::strtoull(sql.c_str() + t.begin + 1, nullptr, 10);
    auto it = types.find(n);
    if (it == types.end()) continue;
    out.append(sql, at, t.begin - at);
    const auto& [first, second] = it->second;
    if (second.empty()) {
      out += fmt::format("CAST(${} AS {})", n, first);
    } else {
      out += fmt::format("CAST(CAST(${} AS {}) AS {})", n, first, second);
    }
    at = t.end;
  }
  out.append(sql, at, std::string::npos);
  return out;
}

// A statement the engine could not type whole: its result is one column of
// no type, named "unknown", until the values are bound.
bool untyped_result(duckdb_prepared_statement stmt) {
  const idx_t n = duckdb_prepared_statement_column_count(stmt);
  for (idx_t i = 0; i < n; ++i)
    if (duckdb_prepared_statement_column_type(stmt, i) == DUCKDB_TYPE_INVALID) return true;
  return false;
}

template <class T>
T big_endian(std::string_view bytes) {
  T v{};
  std::memcpy(&v, bytes.data(), sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// The type a declared numeric takes where an integer or no type is wanted:
// as many digits as the engine's decimals hold, half of them fraction.
constexpr std::string_view kNumericPlace = "DECIMAL(38, 18)";

// Whether the engine infers an integer type for parameter k.
bool integer_place(duckdb_prepared_statement stmt, idx_t k) {
  switch (duckdb_param_type(stmt, k)) {
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The declared parameters of `typed` cast in place to their types; where the
// statement takes no value of that type but text, cast again to text (as
// PostgreSQL turns a number to text where text is wanted). False: an error
// was sent.
bool Session::cast_declared(engine::PreparedOwner& stmt, std::string& sql,
                            const std::map<idx_t, std::string>& typed) {
  ParameterTypes once;
  ParameterTypes twice;
  for (const auto& [k, t] : typed) {
    once[k] = {t, {}};
    // Only to text, which keeps every value whole; a cast to another type
    // could round one, and the engine's own refusal is the truer answer.
    const bool text_place = duckdb_param_type(stmt.get(), k) == DUCKDB_TYPE_VARCHAR;
    twice[k] = {t, text_place && t != "VARCHAR" && t != "BLOB" ? "VARCHAR" : std::string()};
  }
  std::string first_error;
  for (const ParameterTypes* types : {&once, &twice}) {
    if (types == &twice && twice == once) break;
    std::string cast = cast_parameters(sql, *types, /*all=*/true);
    duckdb_prepared_statement raw = nullptr;
    const bool ok = duckdb_prepare(conn_.get(), cast.c_str(), &raw) == DuckDBSuccess;
    engine::PreparedOwner prepared(raw);
    if (ok) {
      stmt = std::move(prepared);
      sql = std::move(cast);
      return true;
    }
    if (first_error.empty()) {
      const char* e = raw ? duckdb_prepare_error(raw) : nullptr;
      first_error = e ? e : "could not prepare the statement";
    }
  }
  send_mapped(DUCKDB_ERROR_INVALID, first_error);
  return false;
}

// A parameter the client declared has that type (cast_declared). One no
// context types takes TEXT, as the server resolves an unknown value in a
// select list; an arithmetic context that refuses text gets a number. The
// statement is prepared again with those parameters cast. False: an error
// was sent.
bool Session::resolve_parameters(engine::PreparedOwner& stmt, std::string& sql,
                                 std::span<const std::uint32_t> declared) {
  const idx_t n = duckdb_nparams(stmt.get());
  if (n == 0) return true;
  // A type the client declared is the parameter's type, whatever the
  // statement would have made of it: its value is read as that type, and
  // cast to the one the statement needs.
  std::map<idx_t, std::string> typed;
  for (idx_t k = 1; k <= n && k <= declared.size(); ++k) {
    std::string t = declared_type(declared[k - 1]);
    if (!t.empty()) {
      typed[k] = std::move(t);
    } else if (declared[k - 1] == proto::oid::kNumeric && integer_place(stmt.get(), k)) {
      // No engine type holds every numeric, but where the statement wants
      // an integer the value is compared (or rounded) as a number, not cut
      // to an integer first.
      typed[k] = std::string(kNumericPlace);
    }
  }
  if (!typed.empty() && !cast_declared(stmt, sql, typed)) return false;
  std::vector<idx_t> open;
  // A parameter under a cast stays untyped in the engine, which casts the
  // value bound to it: a declared one is resolved.
  for (idx_t k = 1; k <= n; ++k)
    if (!typed.contains(k) && duckdb_param_type(stmt.get(), k) == DUCKDB_TYPE_INVALID)
      open.push_back(k);
  if (open.empty() && !untyped_result(stmt.get())) return true;
  for (bool all : {false, true}) {
    for (std::string_view fallback : {"VARCHAR", "BIGINT", "DOUBLE"}) {
      ParameterTypes types;
      for (idx_t k = 1; k <= n; ++k) {
        if (typed.contains(k)) continue;
        // A declared numeric is no integer.
        const bool numeric = k <= declared.size() && declared[k - 1] == proto::oid::kNumeric;
        types[k] = {std::string(numeric && fallback == "BIGINT" ? kNumericPlace : fallback), {}};
      }
      std::string cast = cast_parameters(sql, types, all);
      if (cast == sql) continue;
      engine::PreparedOwner again;
      if (duckdb_prepare(conn_.get(), cast.c_str(), again.out()) == DuckDBSuccess &&
          !untyped_result(again.get())) {
        stmt = std::move(again);
        sql = std::move(cast);
        return true;
      }
    }
  }
  send_error(kIndeterminateDatatype, "could not determine data type of parameter $" +
                                         std::to_string(open.empty() ? 1 : open.front()));
  return false;
}

// A declared type is described as declared, as the client will send it;
// the others by the engine's type.
void Session::describe_parameters(Prepared& p, std::span<const std::uint32_t> declared) {
  p.param_types.clear();
  p.param_oids.clear();
  for (idx_t k = 1; k <= p.nparams; ++k) {
    const engine::LogicalTypeOwner owned(duckdb_param_logical_type(p.stmt->get(), k));
    const duckdb_logical_type t = owned.get();
    p.param_types.push_back(t ? duckdb_get_type_id(t) : DUCKDB_TYPE_INVALID);
    const std::uint32_t as_declared = k <= declared.size() ? declared[k - 1] : 0;
    p.param_oids.push_back(as_declared != 0 ? as_declared
                           : t              ? encode::plan_column(t, {}).oid
                                            : proto::oid::kText);
  }
}

// Binds the portal's values to its statement; false: an error was sent.
bool Session::bind_parameters(const Prepared& p, const Portal& portal) {
  duckdb_prepared_statement stmt = p.stmt->get();
  duckdb_clear_bindings(stmt);
  for (std::size_t i = 0; i < portal.params.size(); ++i) {
    const idx_t k = i + 1;
    const auto& v = portal.params[i];
    const duckdb_type type = i < p.param_types.size() ? p.param_types[i] : DUCKDB_TYPE_VARCHAR;
    // A binary value is read as the type the client was told (or declared).
    const std::uint32_t oid = i < p.param_oids.size() ? p.param_oids[i] : proto::oid::kText;
    const bool text_type =
        oid == proto::oid::kText || oid == proto::oid::kVarchar || oid == proto::oid::kBpchar;
    // Text sent as binary is the text itself.
    const bool binary = i < portal.param_formats.size() &&
                        portal.param_formats[i] == proto::format::kBinary && !text_type;
    duckdb_state st = DuckDBSuccess;
    auto bad_binary = [&] {
      send_error(kInvalidBinaryRepresentation,
                 "incorrect binary data format in bind parameter " + std::to_string(k));
      return false;
    };
    if (!v) {
      st = duckdb_bind_null(stmt, k);
    } else if ((type == DUCKDB_TYPE_BLOB && !binary) || oid == proto::oid::kBytea) {
      std::string bytes;
      if (binary) {
        bytes = *v;
      } else {
        auto decoded = sql::decode_bytea(*v);
        if (!decoded) {
          send_error(decoded.error().sqlstate, decoded.error().message);
          return false;
        }
        bytes = std::move(*decoded);
      }
      st = duckdb_bind_blob(stmt, k, bytes.data(), bytes.size());
    } else if (binary) {
      const std::string_view b = *v;
      namespace o = proto::oid;
      switch (oid) {
        case o::kBool:
          if (b.size() != 1) return bad_binary();
          st = duckdb_bind_boolean(stmt, k, b[0] != 0);
          break;
        case o::kInt2:
          if (b.size() != 2) return bad_binary();
          st = duckdb_bind_int16(stmt, k, big_endian<std::int16_t>(b));
          break;
        case o::kInt4:
          if (b.size() != 4) return bad_binary();
          st = duckdb_bind_int32(stmt, k, big_endian<std::int32_t>(b));
          break;
        case o::kInt8:
          if (b.size() != 8) return bad_binary();
          st = duckdb_bind_int64(stmt, k, big_endian<std::int64_t>(b));
          break;
        case o::kFloat4:
          if (b.size() != 4) return bad_binary();
          st = duckdb_bind_float(stmt, k, std::bit_cast<float>(big_endian<std::uint32_t>(b)));
          break;
        case o::kFloat8:
          if (b.size() != 8) return bad_binary();
          st = duckdb_bind_double(stmt, k, std::bit_cast<double>(big_endian<std::uint64_t>(b)));
          break;
        case o::kBytea:
          st = duckdb_bind_blob(stmt, k, b.data(), b.size());
          break;
        default:
          send_error(state::kFeatureNotSupported,
                     "binary format (1) is not supported for parameter $" + std::to_string(k) +
                         " of type " + encode::pg_type_name(oid) + "; send it as text (0)");
          return false;
      }
    } else if (type == DUCKDB_TYPE_LIST && !v->empty() && v->front() == '{') {
      auto elements = sql::split_array_literal(*v);
      if (!elements) {
        send_error(elements.error().sqlstate, elements.error().message);
        return false;
      }
      std::vector<engine::ValueOwner> owned;
      std::vector<duckdb_value> values;
      owned.reserve(elements->size());
      values.reserve(elements->size());
      for (const auto& e : *elements)
        values.push_back(owned
                             .emplace_back(e ? duckdb_create_varchar_length(e->data(), e->size())
                                             : duckdb_create_null_value())
                             .get());
      const engine::LogicalTypeOwner text(duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR));
      const engine::ValueOwner list(
          duckdb_create_list_value(text.get(), values.data(), values.size()));
      st = list ? duckdb_bind_value(stmt, k, list.get()) : DuckDBError;
    } else {
      st = duckdb_bind_varchar_length(stmt, k, v->data(), v->size());
    }
    if (st != DuckDBSuccess) {
      send_error(state::kInvalidParameterValue, "could not bind parameter $" + std::to_string(k));
      return false;
    }
  }
  return true;
}

}  // namespace orvand::server::session
