/*
 * Checks the text of a printed search hit and the exit status when the query picture cannot be
 * read.
 */
#include "search/cli_search.hpp"

#include <gtest/gtest.h>

#include "search/search_fixture.hpp"

namespace zuno::search {
namespace {

TEST(SearchCli, ResultLines) {
  // Ranks are padded to two digits and scores to five characters, so the columns line up until
  // rank 100 pushes them one to the right.
  struct Case {
    int rank;
    double score;
    const char* want;
  } cases[] = {
      {1, 93.2, "01.  93.2%  /lib/a.png"},
      {2, 100.0, "02. 100.0%  /lib/a.png"},
      {12, 5.0, "12.   5.0%  /lib/a.png"},
      {100, 80.0, "100.  80.0%  /lib/a.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_cli_result_line(c.rank, c.score, "/lib/a.png"), c.want);
}

TEST(SearchCli, UnreadableQueryExitsWithOne) {
  testing::TempIndex idx;
  EXPECT_EQ(run_cli_search((idx.dir() / "missing.png").string(), 10, idx.db_path()), 1);
}

}  // namespace
}  // namespace zuno::search
