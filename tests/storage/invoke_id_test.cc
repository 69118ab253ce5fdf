// The process-wide invoke-id counter, in a program of its own so that no
// other request is built before.
#include <gtest/gtest.h>

#include "storage/fes_requests.h"

namespace {

using namespace QStorage::FesClient;

TEST(InvokeIds, FirstShortRequestOfTheProcessCarriesOne) {
  ReadFileRequest stream("a", "", 0, 1, nullptr, 1);  // takes no id
  GetFileSizeRequest first("a", "", nullptr);
  GetQuotaRequest second("", nullptr);
  EXPECT_EQ(first.GetInvokeId(), 1u);
  EXPECT_EQ(second.GetInvokeId(), 2u);
}

}  // namespace
