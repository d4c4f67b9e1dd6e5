#include "engine/handles.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orvand::engine {
namespace {

// A stand-in handle whose frees are recorded, so each owner operation can be
// checked for freeing exactly the handles it should, once.
struct Fake {
  int id;
};
std::vector<int> freed;
void free_fake(Fake** h) {
  freed.push_back((*h)->id);
  *h = nullptr;
}
using FakeOwner = Owned<Fake*, free_fake>;

TEST(Owned, FreesEachHandleOnceOnEveryRoad) {
  Fake a{1};
  Fake b{2};
  const struct {
    const char* road;
    void (*run)(Fake*, Fake*);
    std::vector<int> frees;
  } cases[] = {
      {"end of life", [](Fake* x, Fake*) { FakeOwner o(x); }, {1}},
      {"empty owner", [](Fake*, Fake*) { FakeOwner o; }, {}},
      {"reset twice",
       [](Fake* x, Fake*) {
         FakeOwner o(x);
         o.reset();
         o.reset();
       },
       {1}},
      {"release hands it over",
       [](Fake* x, Fake*) {
         FakeOwner o(x);
         EXPECT_EQ(o.release(), x);
         EXPECT_FALSE(o);
       },
       {}},
      {"out frees the held one before the call fills it",
       [](Fake* x, Fake* y) {
         FakeOwner o(x);
         *o.out() = y;
         EXPECT_EQ(o.get(), y);
       },
       {1, 2}},
      {"moved-from frees nothing",
       [](Fake* x, Fake*) {
         FakeOwner o(x);
         FakeOwner p(std::move(o));
         EXPECT_FALSE(o);  // NOLINT(bugprone-use-after-move)
       },
       {1}},
      {"assigning over a held one frees it first",
       [](Fake* x, Fake* y) {
         FakeOwner o(x);
         FakeOwner p(y);
         o = std::move(p);
         EXPECT_EQ(o.get(), y);
       },
       {1, 2}},
  };
  for (const auto& c : cases) {
    freed.clear();
    c.run(&a, &b);
    EXPECT_EQ(freed, c.frees) << c.road;
  }
}

// A failed query still fills the result, which must then be freed: the
// owner holds it from the call on and reads its error.
TEST(ResultOwner, OwnsAFailedQuerysResult) {
  DatabaseOwner db;
  ASSERT_EQ(duckdb_open(nullptr, db.out()), DuckDBSuccess);
  ConnectionOwner conn;
  ASSERT_EQ(duckdb_connect(db.get(), conn.out()), DuckDBSuccess);
  ResultOwner r;
  EXPECT_EQ(r.get(), nullptr);
  ASSERT_NE(duckdb_query(conn.get(), "SELECT * FROM no_such_table", r.out()), DuckDBSuccess);
  ASSERT_NE(r.get(), nullptr);
  EXPECT_NE(duckdb_result_error(r.get()), nullptr);
  ResultOwner moved(std::move(r));
  EXPECT_EQ(r.get(), nullptr);  // NOLINT(bugprone-use-after-move)
  ASSERT_EQ(duckdb_query(conn.get(), "SELECT 42", moved.out()), DuckDBSuccess);
  EXPECT_EQ(duckdb_value_int64(moved.get(), 0, 0), 42);
}

}  // namespace
}  // namespace orvand::engine
