// The exact texts of the events.
#include <gtest/gtest.h>

#include <limits>

#include "telemetry/events.h"

namespace libcommunicator {
namespace {

// In order: OS version, product version and installation id, as the expected event texts show.
const event_texts texts{"win_6.1.0", "1.3.0.0", "0f5c2a1e-8e0b-4d5c-9a7e-2b3c4d5e6f70"};

TEST(Events, TrackingEventText) {
  // Counter i holds i * 10; the expected text shows that only some fields are reported raw (0, 10,
  // 20, 30) while others are reduced, such as counter 4 with 40 shown as 5.
  counter_values totals{};
  for (size_t i = 0; i < counter_count; ++i) totals[i] = static_cast<int64_t>(i) * 10;
  const auto event = tracking_event(totals, texts);
  // An empty result means the event did not fit its buffer.
  ASSERT_TRUE(event);
  EXPECT_EQ(*event,
            "{\"eventName\":\"Tessary-tracking\", \"TimesLaunched\":0, \"StartupMode\":10, \"ForegroundTime\":20, "
            "\"BackgroundTime\":30, \"ContactsAddedViaEmail\":5, \"ContactsAddedViaPhone\":5, "
            "\"ContactsAddedViaPubkey\":5, \"ConnectedAddressBook\":5, \"TotalContacts\":5, "
            "\"ContactsInvited\":6, \"ContactsWithPhoto\":125, \"ListedTotalOnboarding\":6, "
            "\"UnlistedTotalOnboarding\":6, \"FriendsAtCheckin\":6, \"OnlineFriendsAtCheckin\":5, "
            "\"OnlineFriendsSinceLastCheckin\":5, \"TotalMessages\":6, \"TotalCalls\":6, \"TotalCallDuration\":6, "
            "\"CallFailures\":111, \"CallConnectFailures\":117, \"TotalRelayMessages\":6, \"SecondsSinceBorn\":220, "
            "\"SecondsSinceLastCheckin\":230, \"RelayPacketsSent\":7, \"RelayPacketsReceived\":7, "
            "\"TunnelAttempts\":7, \"TunnelFailures\":7, \"TunnelTimeouts\":7, \"TunnelCallSeconds\":7, "
            "\"DevicesOnline\":5, \"MessagesSent\":7, \"MessagesForwarded\":7, \"ServiceStarts\":330, \"OSVersion\":\"win_6.1.0\", \"ProductVersion\":\"1.3.0.0\", "
            "\"UUID\":\"0f5c2a1e-8e0b-4d5c-9a7e-2b3c4d5e6f70\"}");
}

TEST(Events, OnboardingEventText) {
  // 4 is the onboarding state and appears as OnBoardingState.
  const auto event = onboarding_event(4, texts);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event,
            "{\"eventName\":\"Tessary-onboarding\", \"OnBoardingState\":4, \"OSVersion\":\"win_6.1.0\", "
            "\"ProductVersion\":\"1.3.0.0\", \"UUID\":\"0f5c2a1e-8e0b-4d5c-9a7e-2b3c4d5e6f70\"}");
}

TEST(Events, CrashEventPrefixText) {
  EXPECT_EQ(crash_event_prefix(texts),
            "{\"eventName\":\"Tessary-crashing\", \"OSVersion\":\"win_6.1.0\", \"ProductVersion\":\"1.3.0.0\", "
            "\"UUID\":\"0f5c2a1e-8e0b-4d5c-9a7e-2b3c4d5e6f70\"");
}

// Each event id becomes "/e?i=" followed by its number.
TEST(Events, Paths) {
  EXPECT_EQ(event_path(tracking_event_id), "/e?i=1337");
  EXPECT_EQ(event_path(onboarding_event_id), "/e?i=1338");
  EXPECT_EQ(event_path(crash_event_id), "/e?i=1440");
}

TEST(Events, OsVersionTextHasTheVersionForm) {
  const std::string text = os_version_text();
  // Either bare "win" or "win_" followed by a version.
  EXPECT_TRUE(text == "win" || text.rfind("win_", 0) == 0) << text;
}

TEST(Events, TextFieldsCannotAddFields) {
  const event_texts hostile{"win", "1.0\", \"TotalMessages\":\"9", "a\\b\nc"};
  const auto event = onboarding_event(1, hostile);
  ASSERT_TRUE(event);
  EXPECT_NE(event->find("\"ProductVersion\":\"1.0\\\", \\\"TotalMessages\\\":\\\"9\""), std::string::npos) << *event;
  EXPECT_NE(event->find("\"UUID\":\"a\\\\b\\u000ac\""), std::string::npos) << *event;
}

TEST(Events, EventsThatDoNotFitAreNotBuilt) {
  // The onboarding buffer holds 256 bytes including the terminating zero.
  const std::string head = "{\"eventName\":\"Tessary-onboarding\", \"OnBoardingState\":1, \"OSVersion\":\"win\", "
                           "\"ProductVersion\":\"";
  const std::string tail = "\", \"UUID\":\"\"}";
  // room is what is left for the product version once every other byte is fixed: exactly room
  // characters fit, one more and no event is built.
  const size_t room = onboarding_event_capacity - 1 - head.size() - tail.size();
  EXPECT_TRUE(onboarding_event(1, event_texts{"win", std::string(room, 'v'), ""}));
  EXPECT_FALSE(onboarding_event(1, event_texts{"win", std::string(room + 1, 'v'), ""}));
  // 2000 characters are too long even for the larger tracking buffer.
  EXPECT_FALSE(tracking_event(counter_values{}, event_texts{"win", std::string(2000, 'v'), ""}));
}

TEST(Events, TrackingEventAtItsWidestFitsWithALongProductVersion) {
  // Every total at its widest decimal form, and a 36-character installation id.
  counter_values widest{};
  // The minimum int64 has the longest decimal form, 20 characters with its minus sign, so every
  // counter is at its widest.
  widest.fill(std::numeric_limits<int64_t>::min());
  const std::string uuid(36, 'u');
  const auto bare = tracking_event(widest, event_texts{"win_10.0.0", "", uuid});
  ASSERT_TRUE(bare);
  // room is the space left below the capacity minus one for the terminating zero; at least 800
  // bytes stay free for the product version.
  const size_t room = tracking_event_capacity - 1 - bare->size();
  EXPECT_GE(room, 800u);
  const auto full = tracking_event(widest, event_texts{"win_10.0.0", std::string(room, 'v'), uuid});
  ASSERT_TRUE(full);
  // Filled to exactly capacity - 1, the event is still complete, closing brace included.
  EXPECT_EQ(full->size(), tracking_event_capacity - 1);
  EXPECT_EQ(full->back(), '}');
  EXPECT_FALSE(tracking_event(widest, event_texts{"win_10.0.0", std::string(room + 1, 'v'), uuid}));
}

TEST(Events, CrashPrefixLeavesRoomForTheTail) {
  // An over-long product version does not fail or truncate the prefix: both it and the UUID come
  // out empty, leaving room for the crash tail.
  const std::string prefix = crash_event_prefix(event_texts{"win_6.1.0", std::string(2000, 'v'), "id"});
  EXPECT_EQ(prefix,
            "{\"eventName\":\"Tessary-crashing\", \"OSVersion\":\"win_6.1.0\", \"ProductVersion\":\"\", \"UUID\":\"\"");
}

}  // namespace
}  // namespace libcommunicator
