// What the entry lets through: four non-null texts and a numeric address.
// A rejected event touches nothing: no socket, no SIGPIPE action, no record,
// no forwarding; one "Bad parameter." says why.
#include "core_support.h"
#include "harness/with_peers.h"

#include "harness/c_library_reference.h"
#include "harness/rejected_arguments.h"

#include <sys/socket.h>

#include <random>
#include <string>

namespace core {
namespace {

// One text for IsValidIP and the answer it must give. The name becomes part of the test's name, so
// it has to be unique and made of letters and digits.
struct Address {
    const char *name;
    const char *ip;
    // AF_INET, AF_INET6, or 0 for a text that is no numeric address, null included.
    int family;
};

// GoogleTest finds this by argument type; without it a failure would print the struct's raw bytes,
// pointers included.
void PrintTo(const Address &v, std::ostream *os) { *os << v.name; }

// An IPv4-mapped address counts as IPv6 because it is written with colons. Shortened quads,
// surrounding blanks, host names and zone suffixes all give 0.
const std::vector<Address> kAddresses = {
    {"Ipv6Loopback", "::1", AF_INET6},
    {"Ipv4", "10.0.0.7", AF_INET},
    {"Ipv4Mapped", "::ffff:10.0.0.7", AF_INET6},
    {"Ipv6Full", "2001:db8:0:0:0:0:0:1", AF_INET6},
    {"Ipv6AllZeros", "::", AF_INET6},
    {"Ipv4Zero", "0.0.0.0", AF_INET},
    {"ThreeParts", "10.0.0", 0},
    {"PartAbove255", "10.0.0.256", 0},
    {"LeadingBlank", " 10.0.0.7", 0},
    {"TrailingNewline", "10.0.0.7\n", 0},
    {"HostName", "fileserver.example", 0},
    {"Localhost", "localhost", 0},
    {"ZoneSuffix", "fe80::1%eth0", 0},
    {"Empty", "", 0},
    {"Null", nullptr, 0},
};

class ValidIp : public CoreTest, public ::testing::WithParamInterface<Address> {};

TEST_P(ValidIp, GivesTheFamilyOfANumericAddressOnly) {
    EXPECT_EQ(IsValidIP(GetParam().ip), GetParam().family);
    // The check itself stays silent, even for null: reporting a bad address is left to the caller.
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

INSTANTIATE_TEST_SUITE_P(Addresses, ValidIp, ::testing::ValuesIn(kAddresses),
                         [](const auto &info) { return std::string(info.param.name); });

// The family is the one the C library's own reader finds: IPv4 first,
// then IPv6. Every text of up to seven characters over digits and dots
// (where the rules of a dotted quad decide), random texts of the
// addresses' characters and a few others, and random near-addresses.
TEST(IsValidIPAgainstInetPton, FindsTheSameFamilyForEveryText) {
    const auto expected = [](const std::string &text) {
        return harness::inetPtonFamily(text.c_str());
    };
    std::vector<std::string> texts;
    const std::string shortAlphabet = "0129.";
    // Starts from the empty text; each round appends every character to every text of the round
    // before, so round n adds 5^n texts, 97655 over the seven rounds.
    std::vector<std::string> level = {""};
    for (int length = 1; length <= 7; ++length) {
        std::vector<std::string> next;
        for (const auto &prefix : level)
            for (const char c : shortAlphabet)
                next.push_back(prefix + c);
        texts.insert(texts.end(), next.begin(), next.end());
        level = std::move(next);
    }
    // The fixed seed makes a repeated run try the same texts, so a mismatch can be reproduced.
    std::mt19937 random(20261222);
    const auto pick = [&](const std::string &from) { return from[random() % from.size()]; };
    // Dots and colons are repeated to be drawn more often: a dot comes up 5 times in 28. The g, x,
    // blank, signs and newline can never belong to an address.
    const std::string alphabet = "0123456789.....:::afAFgx -+\n";
    for (int i = 0; i < 300000; ++i) {
        std::string text;
        // Lengths run from 0 to 23; 0 gives the empty text, which the loop above leaves out.
        const int length = static_cast<int>(random() % 24);
        for (int j = 0; j < length; ++j)
            text += pick(alphabet);
        texts.push_back(text);
    }
    // Near-addresses: groups of zero to five hex digits, some of them
    // empty (a "::"), sometimes a dotted quad at the end.
    for (int i = 0; i < 300000; ++i) {
        std::string text;
        // Up to nine groups, one more than an IPv6 address can hold.
        const int groups = static_cast<int>(random() % 10);
        for (int g = 0; g < groups; ++g) {
            // Every group after the first gets its colon; the first gets one only once in eight,
            // for texts with a leading colon.
            if (g > 0 || random() % 8 == 0)
                text += ':';
            // One group in six is empty: digit counts of 2, 0 and 1 give a text like "ab::c". Five
            // digits are one too many for a group.
            const int digits = random() % 6 == 0 ? 0 : 1 + static_cast<int>(random() % 5);
            for (int d = 0; d < digits; ++d)
                text += pick("0123456789abcdefABCDEF");
        }
        // Ends the text in a colon, or separates the groups from a quad added below; without it
        // the quad's first part runs on from the last group's digits.
        if (random() % 4 == 0)
            text += ":";
        // Parts go up to 299, so some exceed 255. With no groups and no colon before it, this is a
        // plain IPv4 text.
        if (random() % 3 == 0)
            text += std::to_string(random() % 300) + "." + std::to_string(random() % 300) + "." +
                    std::to_string(random() % 300) + "." + std::to_string(random() % 300);
        texts.push_back(text);
    }
    for (const char *edge : {"255.255.255.255",
                             "256.0.0.0",
                             "1.2.3.4.",
                             "1.2.3.4.5",
                             "01.2.3.4",
                             "1.2.3.04",
                             "0.0.0.00",
                             "1000.0.0.0",
                             "1..2.3",
                             ".1.2.3.4",
                             "192.168.001.1",
                             "1.2.3.4 ",
                             "1.2.3.4\t",
                             "::",
                             ":::",
                             ":",
                             "1::",
                             "::1",
                             ":1::",
                             "1:2:3:4:5:6:7:8",
                             "1:2:3:4:5:6:7::",
                             "::2:3:4:5:6:7:8",
                             "1:2:3:4:5:6:7:8::",
                             "1::2::3",
                             "12345::",
                             "ffff::FFFF",
                             "1:2:3:4:5:6:7",
                             "::1.2.3.4",
                             "::ffff:1.2.3.4",
                             "1:2:3:4:5:6:1.2.3.4",
                             "1:2:3:4:5:6:7:1.2.3.4",
                             "1::5:6:7:1.2.3.4",
                             "::1.2.3",
                             "::1.2.3.4:5",
                             "::01.2.3.4",
                             "1:2:3:4:5:6:7:8:",
                             "g::1",
                             "::a.2.3.4"})
        texts.push_back(edge);
    int mismatches = 0;
    for (const auto &text : texts)
        if (IsValidIP(text.c_str()) != expected(text) && ++mismatches <= 5)
            ADD_FAILURE() << "\"" << text << "\": " << IsValidIP(text.c_str()) << " instead of "
                          << expected(text);
    EXPECT_EQ(mismatches, 0) << "of " << texts.size();
}

class RejectedEvent : public harness::WithPeers<CoreTest>,
                      public ::testing::WithParamInterface<harness::RejectedArguments> {};

TEST_P(RejectedEvent, FailsWithOneMessageAndTouchesNothing) {
    const harness::RejectedArguments &r = GetParam();
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
    // The zero counts checked below then cover the rejected call alone.
    harness::resetCounts();

    EXPECT_EQ(KOVALogXferLog(r.ip, r.user, r.event, 1024, r.path, 0, 4), -1);

    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 1u) << harness::syslogDump();
    EXPECT_EQ(records[0].level, LOG_ERR);
    EXPECT_TRUE(lineOf(records[0].text, kBadParameter).has_value()) << records[0].text;
    EXPECT_FALSE(daemon.receive(100ms).has_value());
    EXPECT_TRUE(syslogd.allMessages(100ms).empty());
    // Also catches a connection that was opened but carried no message.
    EXPECT_EQ(syslogd.connectionsAccepted(), 0);
    // A send that goes ahead makes two sigaction calls, so zero here shows the event was refused
    // before the sending began.
    for (Call call : {Call::Socket, Call::Connect, Call::Write, Call::Sigaction})
        EXPECT_EQ(harness::callCount(call, Caller::Kovalog), 0) << harness::callName(call);
    EXPECT_TRUE(daemonConnections(root).empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, RejectedEvent, ::testing::ValuesIn(harness::kRejectedArguments),
                         [](const auto &info) { return std::string(info.param.name); });

// Only the four texts are checked: size, isDir and protocol pass as they are.
TEST_F(CoreTest, NumbersAreNotChecked) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    // The smallest int is written as a subtraction because 2147483648 doesn't fit an int. Empty
    // texts pass where null ones would not.
    EXPECT_EQ(KOVALogXferLog("10.0.0.7", "", "", UINT64_MAX, "", -2147483647 - 1, -2147483647 - 1),
              0)
        << harness::syslogDump();
    // Protocol comes first, in angle brackets, and isDir last. Empty user and event leave three
    // tabs before the size, and the empty path two after it.
    EXPECT_EQ(daemon.receive(), "<-2147483648>10.0.0.7\t\t\t18446744073709551615\t\t-2147483648");
}

}  // namespace
}  // namespace core
