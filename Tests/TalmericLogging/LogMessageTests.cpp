/*
 * Checks how a log message is built from literal parts and values marked pub or priv, and which
 * arguments it refuses at compile time. Small local types each offer one way of turning a value
 * into text, and the static assertions show that a value without a privacy mark does not compile.
 * The runtime tests compare the finished text with expected strings, or with the C library's own
 * output for floating point. The last test repeats number formatting under a locale with a decimal
 * comma, which must not change the result.
 */
#include "TalmericLogging/LogMessage.hpp"

#include <gtest/gtest.h>
#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <locale>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TalmericLogging/LogFileError.hpp"

namespace talmeric {
namespace {

// Supplies its text through a member function, the first of four ways covered here.
struct WithDescriptionMember {
    std::string description() const { return "described by a member"; }
};

struct WithDescriptionFunction {};
// Found by argument-dependent lookup, so it has to stay in the same namespace as its type. The
// same holds for rawValue and the stream operator below.
std::string_view description(const WithDescriptionFunction&) {
    return "described beside";
}

enum class Channel { left, right };
std::string_view rawValue(Channel channel) {
    return channel == Channel::left ? "left" : "right";
}

struct Meters {
    int value;
};
// The number goes through the stream, so its digits depend on the locale of that stream; the
// locale test at the end relies on this.
std::ostream& operator<<(std::ostream& stream, const Meters& meters) {
    return stream << meters.value << " m";
}

// Has no description, raw value or stream operator, so even a privacy mark cannot make it
// loggable.
struct Opaque {};

// Holds if a value can be appended without naming a privacy. The assertions below require it to be
// false.
template <typename T>
concept InterpolatesWithoutPrivacy = requires(LogMessage::StringInterpolation& builder,
                                              const T& value) {
    builder.appendInterpolation(value);
};

// Every interpolated value names its privacy, and only string literals stand on their own.
static_assert(std::is_convertible_v<const char (&)[6], LogMessage>);
// An array of 3 characters is the type of a two-character literal such as "v=" with its
// terminating zero.
static_assert(std::is_constructible_v<LogMessage, const char (&)[3], LogValue<int>>);
static_assert(std::is_constructible_v<LogMessage, LogValue<std::string>>);
// Text known only at run time must not pass for a literal, since it would then reach the log
// without a privacy mark.
static_assert(!std::is_constructible_v<LogMessage, std::string>);
static_assert(!std::is_constructible_v<LogMessage, std::string_view>);
static_assert(!std::is_constructible_v<LogMessage, const char*>);
static_assert(!std::is_constructible_v<LogMessage, int>);
static_assert(!std::is_constructible_v<LogMessage, const char (&)[3], int>);
static_assert(!std::is_constructible_v<LogMessage, const char (&)[3], double>);
static_assert(!std::is_constructible_v<LogMessage, const char (&)[3], std::string>);
static_assert(!std::is_constructible_v<LogMessage, const char (&)[3], const char*>);
// The value is marked here, so the refusal comes from the type having no text form.
static_assert(!std::is_constructible_v<LogMessage, const char (&)[3], LogValue<Opaque>>);
static_assert(!InterpolatesWithoutPrivacy<int>);
static_assert(!InterpolatesWithoutPrivacy<std::string>);

struct Rendering {
    LogMessage message;
    std::string expected;
};

TEST(LogMessage, WritesEachKindOfPublicValueAsItsText) {
    const std::string device = "USB Audio";
    const char* pointer = "pointer";
    // A null C string must give the text "(null)" instead of being read.
    const char* nullPointer = nullptr;
    // The 8-bit integers must come out as numbers although streams treat them as characters: 200
    // gives "200", while the char 'x' gives "x". The limits of the 64-bit types catch a detour
    // through a narrower or signed type.
    const std::vector<Rendering> cases = {
        {LogMessage("v=", pub(-5)), "v=-5"},
        {LogMessage("v=", pub(std::numeric_limits<std::int64_t>::min())), "v=-9223372036854775808"},
        {LogMessage("v=", pub(std::numeric_limits<std::uint64_t>::max())),
         "v=18446744073709551615"},
        {LogMessage("v=", pub(std::int8_t{-1})), "v=-1"},
        {LogMessage("v=", pub(std::uint8_t{200})), "v=200"},
        {LogMessage("v=", pub(std::uint16_t{65535})), "v=65535"},
        {LogMessage("v=", pub('x')), "v=x"},
        {LogMessage("v=", pub(true), ",", pub(false)), "v=true,false"},
        {LogMessage("v=", pub(0.5)), "v=0.500000"},
        {LogMessage("v=", pub(0.1f)), "v=0.100000"},
        {LogMessage("v=", pub(-0.0)), "v=-0.000000"},
        {LogMessage("v=", pub(1e20)), "v=100000000000000000000.000000"},
        {LogMessage("v=", pub(2.5L)), "v=2.500000"},
        {LogMessage("v=", pub(device)), "v=USB Audio"},
        {LogMessage("v=", pub(std::string("moved in"))), "v=moved in"},
        {LogMessage("v=", pub(std::string_view("view"))), "v=view"},
        {LogMessage("v=", pub("literal")), "v=literal"},
        {LogMessage("v=", pub(pointer)), "v=pointer"},
        {LogMessage("v=", pub(nullPointer)), "v=(null)"},
        {LogMessage("v=", pub(std::filesystem::path("/tmp/a b"))), "v=/tmp/a b"},
        {LogMessage("v=", pub(WithDescriptionMember{})), "v=described by a member"},
        {LogMessage("v=", pub(WithDescriptionFunction{})), "v=described beside"},
        {LogMessage("v=", pub(Channel::right)), "v=right"},
        {LogMessage("v=", pub(LogFileError("write file: No space left on device"))),
         "v=write file: No space left on device"},
        {LogMessage("v=", pub(std::runtime_error("boom"))), "v=boom"},
        {LogMessage("v=", pub(Meters{1234567})), "v=1234567 m"},
    };
    for (const auto& rendering : cases) {
        SCOPED_TRACE(rendering.expected);
        EXPECT_EQ(rendering.message.text, rendering.expected);
    }
}

TEST(LogMessage, WritesEveryPrivateValueAsPrivate) {
    // The replacement is the same for each type, so the log gives away neither the value nor its
    // length or kind.
    const std::vector<Rendering> cases = {
        {LogMessage("v=", priv(-5)), "v=<private>"},
        {LogMessage("v=", priv(std::uint8_t{7})), "v=<private>"},
        {LogMessage("v=", priv(0.5)), "v=<private>"},
        {LogMessage("v=", priv(0.5f)), "v=<private>"},
        {LogMessage("v=", priv(true)), "v=<private>"},
        {LogMessage("v=", priv(std::string("Jane's AirPods"))), "v=<private>"},
        {LogMessage("v=", priv(Channel::left)), "v=<private>"},
        {LogMessage("v=", priv(Meters{3})), "v=<private>"},
    };
    for (const auto& rendering : cases) {
        SCOPED_TRACE(rendering.expected);
        EXPECT_EQ(rendering.message.text, rendering.expected);
    }
}

TEST(LogMessage, JoinsLiteralPartsAndValuesInOrder) {
    const std::string step = "destroyAggregate";
    const LogMessage message("teardown step=", pub(step), " status=", pub(-50),
                             " device=", priv(std::string("Studio Display")));
    EXPECT_EQ(message.text, "teardown step=destroyAggregate status=-50 device=<private>");

    // Copy initialization compiles only with an implicit conversion from a literal, which callers
    // need to pass a bare string to the logger.
    const LogMessage plain = "recording started";
    EXPECT_EQ(plain.text, "recording started");
}

TEST(LogMessage, BuilderAppendsTheSameTextAsTheInterpolatedForm) {
    LogMessage::StringInterpolation builder(20, 2);
    // The capacity may be larger than the 20 asked for, so only the lower bound is checked.
    EXPECT_GE(builder.text.capacity(), 20u);
    builder.appendLiteral("rate=");
    builder.appendInterpolation(48000, LogPrivacy::public_);
    builder.appendLiteral(" name=");
    builder.appendInterpolation(std::string("mic"), LogPrivacy::private_);
    // The builder is moved into the message and must not be used after this.
    const LogMessage built(std::move(builder));
    EXPECT_EQ(built, LogMessage("rate=", pub(48000), " name=", priv(std::string("mic"))));
    EXPECT_EQ(built.text, "rate=48000 name=<private>");
}

// The C library's "%f" under the "C" locale, whatever the process's locale is.
template <typename Float>
std::string printedInCLocale(Float value) {
    // uselocale changes the locale of the calling thread only, so other threads keep theirs.
    locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    locale_t previous = uselocale(cLocale);
    // Large enough for 1e4000L, which needs about 4,000 digits where long double can hold it, plus
    // the point and six decimals.
    std::vector<char> text(6000);
    // A long double needs its own length modifier; passing it to plain %f would be undefined
    // behavior.
    if constexpr (std::is_same_v<Float, long double>) {
        std::snprintf(text.data(), text.size(), "%Lf", value);
    } else {
        std::snprintf(text.data(), text.size(), "%f", static_cast<double>(value));
    }
    // The thread must leave the locale before it is freed, because freeing a locale still in use
    // is undefined.
    uselocale(previous);
    freelocale(cLocale);
    return text.data();
}

TEST(LogMessage, WritesFloatingPointValuesExactlyAsPercentF) {
    // Values such as 0.0000005 lie next to the middle between two printable results, so their
    // exact binary value decides the rounding. The others cover the sign of zero and NaN, the
    // largest and smallest magnitudes, and infinity.
    const double doubles[] = {0.5,
                              -0.0,
                              1e20,
                              0.0000005,
                              0.0000015,
                              2.675,
                              -123456.7890125,
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::denorm_min(),
                              std::nan(""),
                              -std::nan(""),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    for (double value : doubles) {
        const std::string expected = printedInCLocale(value);
        SCOPED_TRACE(expected);
        EXPECT_EQ(LogMessage(pub(value)).text, expected);
    }
    // 16777217 is 2^24 + 1 and does not fit a float's 24 significant bits. It is stored as
    // 16777216, and that is what must be printed.
    const float floats[] = {0.1f, 3.4e38f, -1.5e-7f, 16777217.0f};
    for (float value : floats) {
        const std::string expected = printedInCLocale(value);
        SCOPED_TRACE(expected);
        EXPECT_EQ(LogMessage(pub(value)).text, expected);
    }
    const long double longDoubles[] = {0.5L, 1e4000L, -3.0000005L};
    for (long double value : longDoubles) {
        const std::string expected = printedInCLocale(value);
        // Shortened because the full text can run to thousands of digits.
        SCOPED_TRACE(expected.substr(0, 40));
        EXPECT_EQ(LogMessage(pub(value)).text, expected);
    }
}

// Decimal comma and digit grouping, as a user's locale might have them.
struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The string holds the character with value 3, not the digit. It makes groups of three that
    // repeat, so 1234567 would print as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

// Installs a locale with a decimal comma in C++ and, where one is installed, in C too.
class UserLocale {
  public:
    // std::locale::global returns the locale it replaces, which is kept for the destructor. The
    // new locale owns the facet and deletes it. The C locale's name is copied into a string
    // because a later setlocale call may overwrite the returned one.
    UserLocale()
        : previousGlobal_(
              std::locale::global(std::locale(std::locale::classic(), new CommaNumbers))),
          previousC_(std::setlocale(LC_ALL, nullptr)) {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            // A failed setlocale returns null and changes nothing, so the loop can try the next
            // name. If none is installed, cLocaleName_ stays empty and the test reads that as a
            // sign to skip the C check.
            if (std::setlocale(LC_ALL, name) != nullptr) {
                cLocaleName_ = name;
                break;
            }
        }
    }
    ~UserLocale() {
        std::setlocale(LC_ALL, previousC_.c_str());
        std::locale::global(previousGlobal_);
    }
    // A copy would restore the process-wide locales a second time, possibly while the original is
    // still in use.
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;

    const std::string& cLocaleName() const { return cLocaleName_; }

  private:
    std::locale previousGlobal_;
    std::string previousC_;
    std::string cLocaleName_;
};

TEST(LogMessage, WritesNumbersTheSameWayInAnyUserLocale) {
    // Must stay alive to the end of the test, since its destructor puts the old locales back.
    const UserLocale userLocale;
    if (userLocale.cLocaleName().empty()) {
        std::printf("No C locale with a decimal comma installed; checking the C++ one only.\n");
    } else {
        char probe[32];
        std::snprintf(probe, sizeof probe, "%f", 0.5);
        // Proves that the decimal comma is active; without it the checks below would pass even for
        // locale-dependent formatting.
        ASSERT_EQ(std::string(probe), "0,500000") << "the C locale did not take effect";
    }
    EXPECT_EQ(LogMessage(pub(0.5)).text, "0.500000");
    EXPECT_EQ(LogMessage(pub(1234.5f)).text, "1234.500000");
    EXPECT_EQ(LogMessage(pub(1234567)).text, "1234567");
    // Under the installed C++ locale a stream with default settings would write "1.234.567 m", so
    // the text must come from a stream with a fixed locale.
    EXPECT_EQ(LogMessage(pub(Meters{1234567})).text, "1234567 m");
}

}  // namespace
}  // namespace talmeric
