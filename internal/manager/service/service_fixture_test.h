#pragma once

// Tests of the services: the store fixture's migrated throwaway database and the audit
// trail as tuples.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "store/pgtest_fixture.h"

namespace zv::service {

using testutil::ErrorIs;
using testutil::IsOk;

// actor, action, target.
using Event = std::tuple<std::string, std::string, std::string>;

class ServiceTest : public store::StoreTest {
 protected:
  static std::vector<Event> Events() {
    auto all =
        client().AuditEvent.Query().Order(store::Asc(store::AuditEventEntity::kID)).All(ctx());
    EXPECT_THAT(all, IsOk());
    std::vector<Event> out;
    if (!all.ok()) return out;
    for (const auto& e : *all) out.emplace_back(e.actor, e.action, e.target);
    return out;
  }
  static int64_t LinkCount() {
    auto n = client().Link.Query().Count(ctx());
    EXPECT_THAT(n, IsOk());
    return n.ok() ? *n : -1;
  }
};

}  // namespace zv::service
