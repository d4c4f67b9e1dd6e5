#pragma once
// Where a statement names the files it reads, found in its tokens: what
// opened_reads opens for one statement and stored_reads for a definition
// the engine keeps.

#include <cstddef>
#include <string>
#include <vector>

#include "shim/handlers.hpp"

namespace orvand::shim {

/// A call of a reader whose rows show each file's name: read_blob() and
/// read_text() in their filename column, the other readers with
/// filename => true (or => '<column>').
struct NamedCall {
  std::size_t name = 0;   // the function's token
  std::size_t close = 0;  // its closing parenthesis
  std::string column;
};

/// A table name the engine reads as a file when no table has it
/// (`FROM "data.csv"`, `FROM "/data/*.parquet"`): tokens [first, last].
struct NamedFile {
  std::size_t first = 0;
  std::size_t last = 0;
  std::string path;  // the parts as written, joined by '.'
};

/// The string tokens of `st` that name files to read: a reader's first
/// argument (not of the folder readers: glob() only lists names, the table
/// readers find a folder's files themselves), FROM/JOIN '<path>' of a query
/// clause and the FROM list after them, COPY … FROM '<path>'. The calls
/// that show file names go into `calls`; the FROM forms, also into
/// `table_sites` when given; file-like table names into `named_files`.
std::vector<std::size_t> read_sites(const Statement& st, std::vector<NamedCall>& calls,
                                    std::vector<std::size_t>* table_sites = nullptr,
                                    std::vector<NamedFile>* named_files = nullptr);

/// Whether `st` makes a definition the engine keeps as text and runs again
/// later (CREATE VIEW, CREATE MACRO or FUNCTION): the names made for one
/// statement go away with it, so its files are opened each time it is read
/// (stored_reads.hpp).
bool stores_definition(const Statement& st);

}  // namespace orvand::shim
