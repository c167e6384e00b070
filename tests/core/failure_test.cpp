/*
 * Checks Failure, which records what went wrong (a kind, a reason and an optional value) and the
 * places it happened in, added with within() as the error rises through its callers. text() prints
 * the places outermost first, each followed by ": ", then the reason, then the value in
 * parentheses. A Failure with nothing failed is false and ignores within().
 */
#include "support/Failure.h"

#include <gtest/gtest.h>

using Updater::Failure;

TEST(Failure, NothingFailedIsEmptyAndTakesNoPlaces) {
  Failure none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  none.within("Kesmet");
  EXPECT_TRUE(none.where().empty());
  EXPECT_EQ(none, Failure());
}

TEST(Failure, PlacesAreAddedOutermostFirstAsItRises) {
  Failure f(Failure::What::Refused, "firmware message 17 of 240 refused by the pedal", "status 02");
  // within() returns the Failure, so calls chain, and each call puts its place in front of the
  // others.
  f.within("Kesmet_0130_fwu.syx").within("Kesmet");
  EXPECT_EQ(f.text(), "Kesmet: Kesmet_0130_fwu.syx: firmware message 17 of 240 refused by the pedal (status 02)");
  EXPECT_EQ(f.what(), Failure::What::Refused);
  EXPECT_EQ(f.reason(), "firmware message 17 of 240 refused by the pedal");
  EXPECT_EQ(f.value(), "status 02");
  ASSERT_EQ(f.where().size(), 2u);
  EXPECT_EQ(f.where().front(), "Kesmet");
}

TEST(Failure, APlaceItAlreadyStartsWithOrAnEmptyOneIsNotRepeated) {
  // Two layers that both know the pedal must not name it twice.
  const Failure f = Failure(Failure::What::Pedal, "the pedal did not come back after its restart")
                        .within("Kesmet")
                        .within("Kesmet")
                        .within("");
  // within() skips an empty place and one equal to the current outermost place.
  EXPECT_EQ(f.text(), "Kesmet: the pedal did not come back after its restart");
}

TEST(Failure, ClearForgetsEverything) {
  Failure f(Failure::What::File, "no firmware file was given");
  f.within("Kesmet");
  f.clear();
  EXPECT_FALSE(f);
  EXPECT_TRUE(f.where().empty());
  EXPECT_EQ(f.text(), "");
}
