/*
 * Compares the identifiers, the bus names and the requirement text with literals, so a change to
 * any of these values must be made here as well. The names built on the helper's identifier are
 * checked against that identifier, and the helper's requirement against the application's with the
 * identifier swapped.
 */
#include <gtest/gtest.h>

#include "HelperProtocol.h"
#include "RoduveraIDs.h"

namespace roduvera {
namespace {

TEST(Identifiers, ValuesAndLengths) {
    EXPECT_EQ(RoduveraIDs::appBundleID, "it.ruvev.roduvera");
    EXPECT_EQ(RoduveraIDs::helperBundleID, "it.ruvev.roduvera.helper");
    EXPECT_EQ(RoduveraIDs::machServiceName, RoduveraIDs::helperBundleID);
    EXPECT_EQ(RoduveraIDs::helperPlistName, std::string(RoduveraIDs::helperBundleID) + ".plist");
    EXPECT_EQ(RoduveraIDs::teamID, "R4AVU8DUVU");
    EXPECT_EQ(RoduveraIDs::helperVersion, "2.1.0");
    EXPECT_EQ(RoduveraIDs::teamID.size(), 10u);
    // 24 characters of the helper's identifier and 6 of ".plist".
    EXPECT_EQ(RoduveraIDs::helperPlistName.size(), 30u);
}

TEST(Identifiers, BusNamesFollowTheIdentifiers) {
    EXPECT_EQ(HelperProtocol::kBusName, RoduveraIDs::helperBundleID);
    EXPECT_EQ(HelperProtocol::kInterface, RoduveraIDs::helperBundleID);
    // The suffix is joined to the identifier here, so the error and unit names must change along
    // with it.
    EXPECT_EQ(HelperProtocol::kFailedError, std::string(RoduveraIDs::helperBundleID) + ".Failed");
    EXPECT_EQ(HelperProtocol::kUnitName, std::string(RoduveraIDs::helperBundleID) + ".service");
}

TEST(Requirement, ForTheApplication) {
    const std::string r = roduveraRequirement(RoduveraIDs::appBundleID);
    // The pieces join into one string: the blank at the end of a piece is part of the expected
    // text.
    EXPECT_EQ(r,
              "anchor apple generic and identifier \"it.ruvev.roduvera\" and certificate "
              "1[field.1.2.840.113635.100.6.2.6] and certificate "
              "leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = "
              "\"R4AVU8DUVU\"");
    EXPECT_EQ(r.size(), 207u);
    EXPECT_TRUE(r.starts_with("anchor apple generic and identifier \"it.ruvev.roduvera\""));
    EXPECT_TRUE(r.ends_with("leaf[subject.OU] = \"R4AVU8DUVU\""));
}

TEST(Requirement, ForTheHelperDiffersOnlyInTheIdentifier) {
    const std::string app = roduveraRequirement(RoduveraIDs::appBundleID);
    const std::string helper = roduveraRequirement(RoduveraIDs::helperBundleID);
    // 207 for the application's and 7 more for ".helper".
    EXPECT_EQ(helper.size(), 214u);
    std::string expected = app;
    // 19 is the identifier's 17 characters and its two quotes. With the quotes in the search, the
    // closing one ends up after ".helper".
    expected.replace(expected.find("\"it.ruvev.roduvera\""), 19, "\"it.ruvev.roduvera.helper\"");
    EXPECT_EQ(helper, expected);
    EXPECT_EQ(helper.front(), 'a');
    EXPECT_NE(helper.back(), ' ');
}

TEST(Requirement, IdentifierInsertedUnchanged) {
    EXPECT_NE(roduveraRequirement("a\"b").find("identifier \"a\"b\""), std::string::npos);
}

}  // namespace
}  // namespace roduvera
