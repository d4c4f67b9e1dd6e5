/*
 * Checks which JSON arguments the parameter records accept and the exact message given for those
 * they refuse. A row of the case table names a tool or prompt, and that name picks a reader, which
 * turns the parsed arguments into a record and hands back only the failure text. The record itself
 * is thrown away, so the values it ends up holding are not checked here. Rows share no state and
 * could run in any order. The order of keys inside a row does matter, because the first key that
 * fails decides the message.
 */
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/params/params.hpp"

namespace {

using nlohmann::ordered_json;
using namespace rurezor::server::params;

// Reads the arguments for a tool or prompt by name: "" when they read, else the -32602 message.
using ReadAs = std::string (*)(const ordered_json&);

// Gives the readers one signature whatever record they fill, so that plain function pointers to
// them fit in a single table. An empty result stands for success, which works because the failures
// expected below all have a text. A new record needs no code here, only its own row in kReaders.
template <class R>
std::string read_as(const ordered_json& arguments) {
  // The object's keys are taken in the order they were sent: {"sql":5,"database":true} fails on 5
  // and {"database":true,"sql":5} on true. That is why the arguments are held as ordered_json,
  // since the default json type sorts its keys and would put database first in both. Absent fields
  // are looked for only after the keys have been read, so {"database":7} reports the integer and
  // not the missing sql.
  auto record = read<R>(arguments);
  return record ? std::string() : record.error();
}

// The size is written out, so it has to grow with the list: one row too many does not compile,
// while one too few would leave an entry with an empty name and a null reader. Names are matched
// byte for byte, and prompts are spelled with hyphens where tools use underscores. The two kinds
// share the table because the record type alone decides which opening words a failure gets.
constexpr std::array<std::pair<std::string_view, ReadAs>, 25> kReaders = {{
    {"query", &read_as<QueryParams>},
    {"execute", &read_as<ExecuteParams>},
    {"query_data", &read_as<QueryDataParams>},
    {"query_file", &read_as<QueryFileParams>},
    {"load_file", &read_as<LoadFileParams>},
    {"load_files", &read_as<LoadFilesParams>},
    {"load_data", &read_as<LoadDataParams>},
    {"load_iceberg", &read_as<LoadIcebergParams>},
    {"describe", &read_as<DescribeParams>},
    {"sample", &read_as<SampleParams>},
    {"inspect_file", &read_as<InspectFileParams>},
    {"export", &read_as<ExportParams>},
    {"chart", &read_as<ChartParams>},
    {"copy_query", &read_as<CopyQueryParams>},
    {"save_query", &read_as<SaveQueryParams>},
    {"delete_query", &read_as<DeleteQueryParams>},
    {"set_table_metadata", &read_as<SetTableMetadataParams>},
    {"attach_database", &read_as<AttachDatabaseParams>},
    {"detach_database", &read_as<DetachDatabaseParams>},
    {"watch_directory", &read_as<WatchDirectoryParams>},
    {"unwatch_directory", &read_as<UnwatchDirectoryParams>},
    {"data-quality", &read_as<DataQualityArgs>},
    {"analyze-table", &read_as<AnalyzeTableArgs>},
    {"compare-tables", &read_as<CompareTablesArgs>},
    {"suggest-queries", &read_as<SuggestQueriesArgs>},
}};

// The members are pointers to string literals, which last as long as the program, so a row owns
// nothing and needs no cleanup. A null pointer carries a meaning of its own in the last two
// members and must not be swapped for an empty string: empty arguments would not parse as JSON.
struct Case {
  const char* name;       // tool or prompt
  // Absent arguments and "{}" are different requests. Both lack the table for data-quality, yet
  // the first message begins with PA and the second with PP. For tools the two read alike: query
  // misses sql either way, and describe, whose fields are optional, accepts both. Texts that
  // contain a closing parenthesis followed by a quote, such as VALUES (1)", need the R"j( form,
  // because a plain raw string would end there.
  const char* arguments;  // request text of `arguments`; nullptr: the request has none
  const char* expected;   // the whole -32602 message; nullptr: the arguments read
};

// These are macros and not constants because the compiler joins only adjacent literals into one,
// which keeps the whole message a const char*. T opens the messages of tools, with or without
// arguments. The names are short enough to clash with template parameters and are undefined right
// after the table.
#define T "failed to deserialize parameters: "
// For a prompt whose request carried no arguments at all.
#define PA "Missing required parameters: "
// For a prompt that did get arguments, whether a field is missing, has the wrong type, or the
// whole value is not an object.
#define PP "Failed to parse parameters: "

// Numbers are judged as the JSON parser holds them. 9223372036854775808 still fits an unsigned
// 64-bit integer, so i64 refuses it as an integer out of range; -9223372036854775809 fits neither
// integer type, becomes a double and is shown rounded as -9223372036854775808.0. In a pair the
// elements are read before the length is judged: ["a"] fails on "a", not on its length of 1. A
// nested record sent as an array must fill all its places, with null for the optional ones, so
// ["t","/a"] is refused for having 2 of 6.
const Case kCases[] = {
    // Missing fields, in declaration order, after every key was read.
    {"query", "{}", T "missing field `sql`"},
    {"query", nullptr, T "missing field `sql`"},
    {"query", R"({"SQL":"SELECT 1"})", T "missing field `sql`"},
    {"query", R"({"Sql":"SELECT 1"})", T "missing field `sql`"},
    {"query", R"({"sql ":"SELECT 1"})", T "missing field `sql`"},
    {"query_data", "{}", T "missing field `data`"},
    {"query_data", R"({"data":"[]"})", T "missing field `sql`"},
    {"query_file", "{}", T "missing field `path`"},
    {"query_file", R"({"sql":"SELECT 1"})", T "missing field `path`"},
    {"sample", R"({"Table":"t"})", T "missing field `table`"},
    {"inspect_file", "{}", T "missing field `path`"},
    {"load_data", R"({"table":"t"})", T "missing field `data`"},
    {"load_file", "{}", T "missing field `table`"},
    {"load_file", R"({"table":"t"})", T "missing field `path`"},
    {"load_files", "{}", T "missing field `files`"},
    {"load_iceberg", R"({"path":"/x"})", T "missing field `table`"},
    {"export", "{}", T "missing field `path`"},
    {"export", R"({"path":"/tmp/o.csv"})", T "missing field `format`"},
    {"chart", "{}", T "missing field `sql`"},
    {"chart", R"({"sql":"SELECT 1"})", T "missing field `chart_type`"},
    {"attach_database", "{}", T "missing field `alias`"},
    {"attach_database", R"({"alias":"src"})", T "missing field `kind`"},
    {"attach_database", R"({"Alias":"src","kind":"local_file"})", T "missing field `alias`"},
    {"detach_database", "{}", T "missing field `alias`"},
    {"copy_query", "{}", T "missing field `sql`"},
    {"copy_query", R"({"sql":"SELECT 1","target_table":"t"})", T "missing field `mode`"},
    {"save_query", "{}", T "missing field `name`"},
    {"save_query", R"({"sql":"SELECT 1"})", T "missing field `name`"},
    {"save_query", R"({"name":"q"})", T "missing field `sql`"},
    {"delete_query", "{}", T "missing field `name`"},
    {"set_table_metadata", R"({"notes":"","purpose":"p"})", T "missing field `table`"},
    {"watch_directory", "{}", T "missing field `path`"},
    {"watch_directory", R"({"path":"/d"})", T "missing field `table`"},
    {"watch_directory", R"({"path":"/d","Table":"t"})", T "missing field `table`"},
    {"unwatch_directory", nullptr, T "missing field `path`"},

    // Wrong types: the first failing key in the object's order wins, before any missing field.
    {"query", R"({"sql":null})", T "invalid type: null, expected a string"},
    {"query", R"({"database":7})", T "invalid type: integer `7`, expected a string"},
    {"query", R"({"sql":5,"database":true})", T "invalid type: integer `5`, expected a string"},
    {"query", R"({"database":true,"sql":5})", T "invalid type: boolean `true`, expected a string"},
    {"query", R"({"sql":{"a":1}})", T "invalid type: map, expected a string"},
    {"query", R"({"sql":["SELECT 1"]})", T "invalid type: sequence, expected a string"},
    {"execute", R"j({"sql":"INSERT INTO t VALUES (1)"})j",
     T "invalid type: string \"INSERT INTO t VALUES (1)\", expected a sequence"},
    {"execute", R"j({"sql":["INSERT INTO t VALUES (1)", null]})j",
     T "invalid type: null, expected a string"},
    {"execute", R"({"sql":["a", 1]})", T "invalid type: integer `1`, expected a string"},
    {"query_data", R"({"data":[{"a":1}],"sql":"SELECT 1"})",
     T "invalid type: sequence, expected a string"},
    {"load_data", R"({"table":"t","data":"a\n1","persist":"true"})",
     T "invalid type: string \"true\", expected a boolean"},
    {"load_data", R"({"table":"t","data":"a\n1","persist":1})",
     T "invalid type: integer `1`, expected a boolean"},
    {"attach_database", R"({"alias":"src","kind":"local_file","writable":"true"})",
     T "invalid type: string \"true\", expected a boolean"},
    {"attach_database", R"({"alias":7,"kind":"local_file"})",
     T "invalid type: integer `7`, expected a string"},
    {"detach_database", R"({"alias":null})", T "invalid type: null, expected a string"},
    {"watch_directory", R"({"path":"/d","table":"t","persist":"yes"})",
     T "invalid type: string \"yes\", expected a boolean"},
    {"unwatch_directory", R"({"path":5})", T "invalid type: integer `5`, expected a string"},
    {"chart", R"({"sql":"SELECT 1","chart_type":"bar","inline":"yes"})",
     T "invalid type: string \"yes\", expected a boolean"},
    // How a string is shown: quotes and backslashes escaped, control characters as escapes.
    {"sample", R"({"table":"t","n":"a\"b\\c\nd\te\r\u0001"})",
     T "invalid type: string \"a\\\"b\\\\c\\nd\\te\\r\\u{1}\", expected u64"},
    {"sample", R"({"table":"t","n":"zürich ✓"})",
     T "invalid type: string \"zürich ✓\", expected u64"},

    // Integers: the held type's range; a fraction or an exponent makes a floating-point number.
    {"sample", R"({"table":"t","n":5.0})", T "invalid type: floating point `5.0`, expected u64"},
    {"sample", R"({"table":"t","n":-1})", T "invalid value: integer `-1`, expected u64"},
    {"sample", R"({"table":"t","n":"5"})", T "invalid type: string \"5\", expected u64"},
    {"sample", R"({"table":"t","n":2.5})", T "invalid type: floating point `2.5`, expected u64"},
    {"sample", R"({"table":"t","n":1e3})", T "invalid type: floating point `1000.0`, expected u64"},
    {"sample", R"({"table":"t","n":1e16})",
     T "invalid type: floating point `10000000000000000.0`, expected u64"},
    {"sample", R"({"table":"t","n":2.5e-7})",
     T "invalid type: floating point `0.00000025`, expected u64"},
    {"sample", R"({"table":"t","n":-0.5})", T "invalid type: floating point `-0.5`, expected u64"},
    {"sample", R"({"table":"t","n":0.1})", T "invalid type: floating point `0.1`, expected u64"},
    {"sample", R"({"table":"t","n":18446744073709551616})",
     T "invalid type: floating point `18446744073709551616.0`, expected u64"},
    {"sample", R"({"table":"t","n":18446744073709551615})", nullptr},
    {"sample", R"({"table":"t","n":0})", nullptr},
    {"sample", R"({"table":"t","n":1000})", nullptr},
    {"sample", R"({"table":"t","n":null})", nullptr},
    {"inspect_file", R"({"path":"/f","sample_rows":4294967295})", nullptr},
    {"inspect_file", R"({"path":"/f","sample_rows":0})", nullptr},
    {"inspect_file", R"({"path":"/f","sample_rows":4294967296})",
     T "invalid value: integer `4294967296`, expected u32"},
    {"inspect_file", R"({"path":"/f","sample_rows":-1})",
     T "invalid value: integer `-1`, expected u32"},
    {"inspect_file", R"({"path":"/f","sample_rows":2.5})",
     T "invalid type: floating point `2.5`, expected u32"},
    {"inspect_file", R"({"path":"/f","sample_rows":true})",
     T "invalid type: boolean `true`, expected u32"},
    {"watch_directory", R"({"path":"/d","table":"t","max_concurrent":4.0})",
     T "invalid type: floating point `4.0`, expected u32"},
    {"watch_directory", R"({"path":"/d","table":"t","max_concurrent":"8"})",
     T "invalid type: string \"8\", expected u32"},
    {"watch_directory", R"({"path":"/d","table":"t","max_concurrent":-1})",
     T "invalid value: integer `-1`, expected u32"},
    {"watch_directory", R"({"path":"/d","table":"t","max_concurrent":0})", nullptr},
    {"watch_directory", R"({"path":"/d","table":"t","max_concurrent":100})", nullptr},
    {"load_files", R"({"files":[],"concurrency":-1})",
     T "invalid value: integer `-1`, expected u32"},
    {"chart", R"({"sql":"s","chart_type":"bar","width":4294967296})",
     T "invalid value: integer `4294967296`, expected u32"},
    {"chart", R"({"sql":"s","chart_type":"bar","width":4294967295})", nullptr},
    {"load_iceberg", R"({"table":"t","path":"/i","version_as_of":-1})", nullptr},
    {"load_iceberg", R"({"table":"t","path":"/i","version_as_of":-9223372036854775808})", nullptr},
    {"load_iceberg", R"({"table":"t","path":"/i","version_as_of":9223372036854775807})", nullptr},
    {"load_iceberg", R"({"table":"t","path":"/i","version_as_of":9223372036854775808})",
     T "invalid value: integer `9223372036854775808`, expected i64"},
    {"load_iceberg", R"({"table":"t","path":"/i","version_as_of":-9223372036854775809})",
     T "invalid type: floating point `-9223372036854775808.0`, expected i64"},
    {"load_iceberg", R"({"table":"t","path":"/i","version_as_of":"3"})",
     T "invalid type: string \"3\", expected i64"},
    {"load_iceberg", R"({"table":"t","path":"/i","version_as_of":2.0})",
     T "invalid type: floating point `2.0`, expected i64"},

    // Number pairs.
    {"chart", R"({"sql":"s","chart_type":"line","x_range":[0,10]})", nullptr},
    {"chart", R"({"sql":"s","chart_type":"line","x_range":[150,0.5]})", nullptr},
    {"chart", R"({"sql":"s","chart_type":"line","x_range":[]})",
     T "invalid length 0, expected an array of length 2"},
    {"chart", R"({"sql":"s","chart_type":"line","x_range":[1]})",
     T "invalid length 1, expected an array of length 2"},
    {"chart", R"({"sql":"s","chart_type":"line","y_range":[1,2,3]})",
     T "invalid length 3, expected fewer elements in array"},
    {"chart", R"({"sql":"s","chart_type":"line","x_range":["a",1]})",
     T "invalid type: string \"a\", expected f64"},
    {"chart", R"({"sql":"s","chart_type":"line","x_range":[1,"x"]})",
     T "invalid type: string \"x\", expected f64"},
    {"chart", R"({"sql":"s","chart_type":"line","x_range":["a"]})",
     T "invalid type: string \"a\", expected f64"},
    {"chart", R"({"sql":"s","chart_type":"line","x_range":[1,null,3]})",
     T "invalid type: null, expected f64"},
    {"chart", R"({"sql":"s","chart_type":"line","x_range":7})",
     T "invalid type: integer `7`, expected an array of length 2"},
    {"chart", R"({"sql":"s","chart_type":"line","x_range":"0,10"})",
     T "invalid type: string \"0,10\", expected an array of length 2"},
    {"chart", R"({"sql":"s","chart_type":"line","x_range":null})", nullptr},

    // Text maps.
    {"chart", R"({"sql":"s","chart_type":"bar","color_map":{}})", nullptr},
    {"chart", R"({"sql":"s","chart_type":"bar","color_map":{"a":"#fff000","b":1}})",
     T "invalid type: integer `1`, expected a string"},
    {"chart", R"({"sql":"s","chart_type":"bar","color_map":["#fff000"]})",
     T "invalid type: sequence, expected a map"},

    // Merge keys: a string or a list of strings, with their own texts.
    {"load_file", R"({"table":"t","path":"/p","merge_key":"id"})", nullptr},
    {"load_file", R"({"table":"t","path":"/p","merge_key":["a","b"]})", nullptr},
    {"load_file", R"({"table":"t","path":"/p","merge_key":[]})", nullptr},
    {"load_file", R"({"table":"t","path":"/p","merge_key":""})", nullptr},
    {"load_file", R"({"table":"t","path":"/p","merge_key":null})", nullptr},
    {"load_file", R"({"table":"t","path":"/p","merge_key":5})",
     T
     "merge_key must be a column name (string) or list of column names (array of strings); got 5"},
    {"load_file", R"({"table":"t","path":"/p","merge_key":true})",
     T "merge_key must be a column name (string) or list of column names (array of strings); got "
       "true"},
    {"load_file", R"({"table":"t","path":"/p","merge_key":{"z":1,"a":[2]}})",
     T "merge_key must be a column name (string) or list of column names (array of strings); got "
       R"({"z":1,"a":[2]})"},
    {"load_file", R"({"table":"t","path":"/p","merge_key":["id",7]})",
     T "merge_key array element [1] must be a string (column name); got 7"},
    {"load_file", R"({"table":"t","path":"/p","merge_key":["id","x",null,4]})",
     T "merge_key array element [2] must be a string (column name); got null"},
    {"load_file", R"({"table":"t","path":"/p","merge_key":[{"c":"x"}]})",
     T R"(merge_key array element [0] must be a string (column name); got {"c":"x"})"},
    {"load_file", R"({"merge_key":5})",
     T
     "merge_key must be a column name (string) or list of column names (array of strings); got 5"},

    // Lists of nested records: objects by name, arrays by position.
    {"load_files", R"({"files":[]})", nullptr},
    {"load_files", R"({"files":{}})", T "invalid type: map, expected a sequence"},
    {"load_files", R"({"files":null})", T "invalid type: null, expected a sequence"},
    {"load_files", R"({"files":[{"table":"t","path":"/a","database":"x","persist":true}]})",
     nullptr},
    {"load_files", R"({"files":[["t","/a",null,null,null,null]]})", nullptr},
    {"load_files", R"({"files":[["t","/a"]]})",
     T "invalid length 2, expected struct LoadFilesEntry with 6 elements"},
    {"load_files", R"({"files":[["t","/a",null,null,null,null,null]]})",
     T "invalid length 7, expected fewer elements in array"},
    {"load_files", R"({"files":[[1]]})", T "invalid type: integer `1`, expected a string"},
    {"load_files", R"({"files":[["t","/a",null,null,null,5]]})",
     T
     "merge_key must be a column name (string) or list of column names (array of strings); got 5"},
    {"load_files", R"({"files":[7]})",
     T "invalid type: integer `7`, expected struct LoadFilesEntry"},
    {"load_files", R"({"files":["t"]})",
     T "invalid type: string \"t\", expected struct LoadFilesEntry"},
    {"load_files", R"({"files":[null]})", T "invalid type: null, expected struct LoadFilesEntry"},
    {"load_files", R"({"files":[{"table":"t","path":"/a"},{"table":"u"}]})",
     T "missing field `path`"},
    {"load_files", R"({"files":[{"table":"t"}],"concurrency":-1})", T "missing field `path`"},
    {"copy_query", R"({"sql":"s","target_table":"t","mode":"create","temp_attach":[]})", nullptr},
    {"copy_query", R"({"sql":"s","target_table":"t","mode":"create","temp_attach":null})", nullptr},
    {"copy_query", R"({"sql":"s","target_table":"t","mode":"create","temp_attach":{}})",
     T "invalid type: map, expected a sequence"},
    {"copy_query",
     R"({"sql":"s","target_table":"t","mode":"create","temp_attach":[["src","local_file","/a.orvan",null,null]]})",
     nullptr},
    {"copy_query", R"({"sql":"s","target_table":"t","mode":"create","temp_attach":[["a","b"]]})",
     T "invalid length 2, expected struct AttachSpec with 5 elements"},
    {"copy_query",
     R"({"sql":"s","target_table":"t","mode":"create","temp_attach":[["a","b",null,null,null,null]]})",
     T "invalid length 6, expected fewer elements in array"},
    {"copy_query", R"({"sql":"s","target_table":"t","mode":"create","temp_attach":["a"]})",
     T "invalid type: string \"a\", expected struct AttachSpec"},
    {"copy_query",
     R"({"sql":"s","target_table":"t","mode":"create","temp_attach":[{"alias":"a"}]})",
     T "missing field `kind`"},
    {"copy_query",
     R"({"sql":"s","target_table":"t","mode":"create","temp_attach":[{"alias":"a","kind":"local_file"},{"kind":"local_file"}]})",
     T "missing field `alias`"},
    {"copy_query",
     R"({"sql":"s","target_table":"t","mode":"create","temp_attach":[{"alias":"a","kind":"local_file","writable":"true"}]})",
     T "invalid type: string \"true\", expected a boolean"},

    // Keys that name no field are skipped whatever their value; optional fields take null.
    {"query", R"({"sql":"SELECT 1","limit":[1,2],"Database":7})", nullptr},
    {"query", R"({"sql":"SELECT 1","database":null})", nullptr},
    {"describe", "{}", nullptr},
    {"describe", nullptr, nullptr},
    {"describe", R"({"table":null,"database":null})", nullptr},
    {"describe", R"({"table":5})", T "invalid type: integer `5`, expected a string"},
    {"load_data", R"({"table":"t","data":"a\n1","overwrite":1,"schema":5})", nullptr},
    {"load_iceberg", R"({"table":"t","path":"/i","database":7})", nullptr},
    {"set_table_metadata", R"({"table":"t","row_count":5,"notes":null})", nullptr},
    {"export", R"({"path":"/o","format":"csv","format_options":"x"})", nullptr},
    {"export", R"({"path":"/o","format":"csv","overwrite":null})", nullptr},
    {"save_query", R"({"name":"","sql":""})", nullptr},

    // Arguments that are not an object are refused as a whole, never read by position.
    {"query", R"(["SELECT 1"])", T "invalid type: sequence, expected struct QueryParams"},
    {"query", R"("SELECT 1")", T "invalid type: string \"SELECT 1\", expected struct QueryParams"},
    {"suggest-queries", "7", PP "invalid type: integer `7`, expected struct SuggestQueriesArgs"},

    // Prompts: the wording says whether the request carried arguments.
    {"data-quality", nullptr, PA "missing field `table`"},
    {"data-quality", "{}", PP "missing field `table`"},
    {"data-quality", R"({"table":"t","goal":"x"})", nullptr},
    {"analyze-table", R"({"table":5})", PP "invalid type: integer `5`, expected a string"},
    {"data-quality", R"({"table":5})", PP "invalid type: integer `5`, expected a string"},
    {"compare-tables", nullptr, PA "missing field `table_a`"},
    {"compare-tables", "{}", PP "missing field `table_a`"},
    {"compare-tables", R"({"table_a":"a"})", PP "missing field `table_b`"},
    {"compare-tables", R"({"table_a":"a","table_b":3})",
     PP "invalid type: integer `3`, expected a string"},
    {"suggest-queries", nullptr, PA "missing field `table`"},
    {"suggest-queries", R"({"table":"t","goal":7})",
     PP "invalid type: integer `7`, expected a string"},
    {"suggest-queries", R"({"table":"t","goal":null})", nullptr},
    {"suggest-queries", R"({"table":"t","goal":""})", nullptr},
};

#undef T
#undef PA
#undef PP

// Walks the table from the front and returns the first match, so a name entered twice would leave
// the second reader unused. With 25 entries and one lookup per case a map would gain nothing. A
// name that is not in the table gives nullptr, which the caller has to check before calling
// through it.
ReadAs reader_for(std::string_view name) {
  for (const auto& [key, reader] : kReaders) {
    if (key == name) return reader;
  }
  return nullptr;
}

// Runs the whole table in one test. A wrong message is reported and the loop goes on to the next
// row, so one run shows all the texts that differ.
TEST(ReadArguments, FailureTextsAndAcceptedForms) {
  for (const auto& c : kCases) {
    // The rows share one check, so the trace is what tells them apart in a failure. The arguments
    // are tested for null first because building a std::string from a null pointer is undefined.
    SCOPED_TRACE(std::string(c.name) + " " + (c.arguments ? c.arguments : "<no arguments>"));
    const ReadAs reader = reader_for(c.name);
    // Stops the test here, since the call below would otherwise go through a null pointer. It
    // fires when a row's name is misspelled or has no entry in kReaders, and the rows after it are
    // then not run.
    ASSERT_NE(reader, nullptr);
    // A request without arguments is passed on as JSON null, which keeps it apart from an empty
    // object. Malformed text in a row makes parse throw, which ends the test at that row, so an
    // argument text has to be valid JSON even where the reader is meant to refuse it. Valid JSON
    // that is not an object, such as 7 or ["SELECT 1"], gets through to the reader and is refused
    // there.
    const ordered_json arguments =
        c.arguments ? ordered_json::parse(c.arguments) : ordered_json(nullptr);
    // A row with no expected message is compared with the empty string that read_as returns on
    // success. An unexpected failure therefore prints its full message in the test output instead
    // of a bare false.
    EXPECT_EQ(reader(arguments), c.expected ? c.expected : "");
  }
}

}  // namespace
