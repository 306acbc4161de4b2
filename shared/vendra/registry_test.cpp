/*
 * Checks the text of the change types and the in-memory default registry. One long case takes a
 * single registry through lookup, adding, deleting, replacing and stopping, so each step relies on
 * the nodes and the callback count left by those before it.
 */
#include "shared/vendra/registry.h"

#include <gtest/gtest.h>

namespace shared::vendra {
namespace {

TEST(RegistryTest, ChangedTypeText) {
  EXPECT_EQ(ToString(ServiceJoin), "JOIN");
  EXPECT_EQ(ToString(ServiceLeave), "LEAVE");
  // A value without a name is printed as its number.
  EXPECT_EQ(ToString(static_cast<ServiceChangedType>(2)), "2");
  EXPECT_EQ(ToString(static_cast<ServiceChangedType>(255)), "255");
}

TEST(RegistryTest, DefaultRegistryTables) {
  // The first node keeps its own key; the second has none and gets one from name and address.
  auto r =
      NewDefaultRegistry({{"own-key", "svc", "10.0.0.1:1", {}}, {"", "svc", "10.0.0.2:1", {}}});
  auto list = r->GetServices("svc");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->Key, "own-key");
  EXPECT_EQ((*list)[1]->Key, "svc@10.0.0.2:1");
  EXPECT_TRUE(r->GetServices("other")->empty());
  // By address under any name.
  ASSERT_NE(r->GetService("whatever", "10.0.0.2:1"), nullptr);
  EXPECT_EQ(r->GetService("whatever", "10.0.0.2:1")->Name, "svc");
  EXPECT_EQ(r->GetService("svc", "10.0.0.9:1"), nullptr);
  // Both calls succeed but leave the tables as they were, as the size below shows.
  EXPECT_TRUE(r->Register({"k", "svc", "1.2.3.4:5", {}}).has_value());
  EXPECT_TRUE(r->Deregister({"k", "svc", "10.0.0.1:1", {}}).has_value());
  EXPECT_EQ(r->GetServices("svc")->size(), 2u);

  std::vector<ServiceChanged> seen;
  // Joins the batches into one vector, read without a lock right after each call.
  r->OnChange(
      [&](const std::vector<ServiceChanged>& c) { seen.insert(seen.end(), c.begin(), c.end()); });
  // Empty name or address: nothing changes, no callback.
  r->AddService("", "10.0.0.3:1", {});
  r->AddService("svc", "", {});
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(r->GetServices("svc")->size(), 2u);

  r->AddService("svc", "10.0.0.3:1", {{"m", "1"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, ServiceJoin);
  EXPECT_EQ(seen[0].Changed.Key, "svc");
  ASSERT_EQ(seen[0].Changed.Value.size(), 1u);
  EXPECT_EQ(seen[0].Changed.Value[0]->Key, "svc@10.0.0.3:1");
  // The earlier list handed out did not change.
  EXPECT_EQ(list->size(), 2u);

  int visited = 0;
  // Stops at the second of three nodes: 1 < 2 goes on, 2 < 2 ends it.
  r->Range([&](const ServiceInfo&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2);

  r->DelServices("svc");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Type, ServiceLeave);
  // The two nodes from the start and the one added.
  EXPECT_EQ(seen[1].Changed.Value.size(), 3u);
  // Deleting a name removes its nodes from the lookup by address too.
  EXPECT_EQ(r->GetService("", "10.0.0.1:1"), nullptr);
  // An unknown name still reports a LEAVE, with an empty list.
  r->DelServices("nobody");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].Type, ServiceLeave);
  EXPECT_EQ(seen[2].Changed.Key, "nobody");
  EXPECT_TRUE(seen[2].Changed.Value.empty());

  auto node = std::make_shared<const ServiceInfo>(ServiceInfo{"a@x:1", "a", "x:1", {}});
  // Fills both lookups without a callback, so the count stays at 3.
  r->SetServices({{"a", {node}}});
  EXPECT_EQ(r->GetService("", "x:1"), node);
  EXPECT_EQ(seen.size(), 3u);
  r->Stop();
  EXPECT_TRUE(r->GetServices("a")->empty());
  EXPECT_EQ(r->GetService("", "x:1"), nullptr);
}

}  // namespace
}  // namespace shared::vendra
