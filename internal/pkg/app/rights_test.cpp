/*
 * Checks the rights rules with tables of small applications, one rule to a row. The expected
 * refusal is compared as full text, which shows which check refused as well as that one did.
 */
#include "internal/pkg/app/rights.h"

#include <gtest/gtest.h>

#include <string>

namespace kovo::app {
namespace {

// Turns a pass into the empty string, so one comparison covers both outcomes.
std::string DataCheck(const App& app, int64_t id, int64_t value) {
  auto r = DataActionIsOK(app, id, value);
  return r ? "" : r.error().text();
}

TEST(DataActionIsOK, ChecksDisableThenAllowThenLimit) {
  struct Case {
    const char* rule;
    std::vector<int64_t> allow, disable;
    std::map<int64_t, int64_t> limit;
    int64_t id, value;
    std::string want;
  };
  // After the rule come allow, disable, limit, id, value and the expected text. In "disable
  // checked before allow" the empty allow list would refuse id 7 too, so the text proves the
  // order.
  const Case cases[] = {
      {"allow 0 admits every id", {0}, {}, {}, 7, 1, ""},
      {"empty allow admits none", {}, {}, {}, 7, 1, "未被授权操作道具: 7"},
      {"listed id admitted", {7}, {}, {}, 7, 1, ""},
      {"other id refused", {8}, {}, {}, 7, 1, "未被授权操作道具: 7"},
      {"disable wins over allow", {0}, {7}, {}, 7, 1, "禁止操作道具: 7"},
      {"disable 0 refuses all", {0}, {0}, {}, 9, 1, "禁止操作道具: 9"},
      {"disable checked before allow", {}, {7}, {}, 7, 1, "禁止操作道具: 7"},
      {"limit: equal passes", {0}, {}, {{1001, 100}}, 1001, 100, ""},
      {"limit: above refused", {0}, {}, {{1001, 100}}, 1001, 101, "道具操作超限: 1001"},
      {"limit: negative passes", {0}, {}, {{1001, 100}}, 1001, -500, ""},
      {"limit of another id", {0}, {}, {{1002, 1}}, 1001, 50, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    App app;
    app.AllowData = c.allow;
    app.DisableData = c.disable;
    app.DataLimit = c.limit;
    EXPECT_EQ(DataCheck(app, c.id, c.value), c.want);
  }
}

TEST(DatasActionIsOK, AnswersARefusalOfAnyEntry) {
  App app;
  app.AllowData = {1, 2};
  EXPECT_TRUE(DatasActionIsOK(app, {{1, 5}, {2, 5}}));
  // Id 1 passes and 3 is on no list, so the loop must go on past the first entry.
  auto r = DatasActionIsOK(app, {{1, 5}, {3, 5}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "未被授权操作道具: 3");
  // With no entries there is nothing to refuse.
  EXPECT_TRUE(DatasActionIsOK(app, {}));
}

TEST(ProcIsOK, DisableListOverridesAllowList) {
  struct Case {
    const char* rule;
    std::vector<std::string> allow, disable;
    const char* proc;
    bool want;
  };
  // The first row allows both "all" and the name and is still refused; the third has an empty
  // allow list and passes, since a non-empty disable list decides alone.
  const Case cases[] = {
      {"disable all refuses whatever allow says", {"all", "p_a"}, {"all"}, "p_a", false},
      {"disable names it", {}, {"p_a"}, "p_a", false},
      {"disable others, allow ignored", {}, {"p_b"}, "p_a", true},
      {"both empty refuse", {}, {}, "p_a", false},
      {"allow all", {"all"}, {}, "p_a", true},
      {"allow names it", {"p_a"}, {}, "p_a", true},
      {"allow names another", {"p_b"}, {}, "p_a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    App app;
    app.AllowProc = c.allow;
    app.DisableProc = c.disable;
    EXPECT_EQ(ProcIsOK(app, c.proc), c.want);
  }
}

}  // namespace
}  // namespace kovo::app
