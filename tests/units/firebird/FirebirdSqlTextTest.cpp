/*
 * Checks which colons in SQL text the query takes as named parameters. Text inside string
 * literals, quoted identifiers and comments is passed over, and so are the variables in an EXECUTE
 * BLOCK body.
 */
#include "firebird/Firebird.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FirebirdTestSupport.h"

namespace {

using firebirdtest::FirebirdTest;

TEST_F(FirebirdTest, NamedParametersSkipLiteralsCommentsAndRepeat) {
  TFbQuery q(Connect());
  q.SetSQL(
      "SELECT ':text' AS lit, \":quoted\" FROM (SELECT 1 AS \":quoted\" FROM RDB$DATABASE) "
      "WHERE CAST(:A AS INTEGER) = :a /* :comment */ AND 1 = 1 -- :line\n");
  EXPECT_EQ(q.ParamNames(), (std::vector<std::string>{"A"}));
  q.SetParam("a", "5");  // names compare without regard to case; both places get the value
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.AsString(0), ":text");
  EXPECT_THROW(q.SetParam("comment", "x"), EFbError);
}

TEST_F(FirebirdTest, ExecuteBlockKeepsItsOwnVariables) {
  TFbQuery q(Connect());
  // Only the :n in the header is a parameter. With n = 4 the loop adds 1, 2, 3 and 4, so cnt ends
  // at 10.
  q.SetSQL(
      "EXECUTE BLOCK (n INTEGER = :n) RETURNS (cnt INTEGER) AS DECLARE i INTEGER = 0; BEGIN cnt = 0; "
      "WHILE (:i < :n) DO BEGIN i = :i + 1; cnt = :cnt + :i; END SUSPEND; END");
  EXPECT_EQ(q.ParamNames(), (std::vector<std::string>{"n"}));
  q.SetParam("n", "4");
  q.Open();
  EXPECT_EQ(q.FieldByName("cnt"), "10");
}

}  // namespace
