// The link label: word wrapping over runs and links, the line limit, taps on links.
#include <gtest/gtest.h>

#include <cstdlib>

#include "uikit_testing/UITestHarness.h"

namespace {

struct LinkWatcher : UIAttributedLabelDelegate {
    std::vector<std::string> urls;
    void attributedLabel_didSelectLinkWithURL(UIAttributedLabel*, const std::string& url) override {
        urls.push_back(url);
    }
};

class LinkLabel : public ::testing::Test {
protected:
    void SetUp() override {
        // Every character 10 points wide, lines 12 high, so the wrap is exact.
        TextMetrics_Install(TextMetrics_Fixed(1.0, 1.2));
        label->setFont(UIFont::systemFontOfSize(10));
        NSAttributedString text;
        text.string = "Read the Terms of Service and the Privacy Policy";
        text.runs.push_back({0, 4, UIFont::boldSystemFontOfSize(10), UIColor::whiteColor(), nullptr});
        label->setAttributedText(text);
        label->addLinkToURL_withRange("https://example.test/terms", NSMakeRange(9, 16));
        label->addLinkToURL_withRange("https://example.test/privacy", NSMakeRange(34, 14));
        label->setDelegate(watcher);
        window->addSubview(label);
    }
    void TearDown() override { TextMetrics_Install(nullptr); }
    CGPoint screenPointOfLink(int link) {
        for (auto& p : label->layoutPieces(label->bounds().size.width))
            if (p.link == link && p.text != " ") {
                CGFloat height = label->heightForWidth(label->bounds().size.width);
                CGFloat top = std::floor((label->bounds().size.height - height) / 2);
                return label->convertPoint_toView(CGPointMake(CGRectGetMidX(p.frame), top + CGRectGetMidY(p.frame)),
                                                  nullptr);
            }
        ADD_FAILURE() << "no piece of link " << link;
        return CGPointZero;
    }
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
    UIAttributedLabelPtr label = std::make_shared<UIAttributedLabel>(CGRectMake(20, 100, 100, 200));
    std::shared_ptr<LinkWatcher> watcher = std::make_shared<LinkWatcher>();
};

TEST_F(LinkLabel, WrapsWholeWordsAndKeepsTheRunsAndLinks) {
    auto pieces = label->layoutPieces(100);
    std::vector<std::string> lines(8);
    for (auto& p : pieces) lines[static_cast<size_t>(p.frame.origin.y / 12)] += p.text;
    EXPECT_EQ(lines[0], "Read the");
    EXPECT_EQ(lines[1], "Terms of");
    EXPECT_EQ(lines[2], "Service");
    EXPECT_EQ(lines[3], "and the");
    EXPECT_EQ(lines[4], "Privacy");
    EXPECT_EQ(lines[5], "Policy");
    EXPECT_EQ(label->heightForWidth(100), 72);
    // The bold run and the link runs keep their own style.
    EXPECT_EQ(pieces.front().text, "Read");
    EXPECT_TRUE(pieces.front().font->isBold());
    auto terms = std::find_if(pieces.begin(), pieces.end(), [](auto& p) { return p.text == "Terms"; });
    ASSERT_NE(terms, pieces.end());
    EXPECT_EQ(terms->link, 0);
    EXPECT_EQ(terms->frame.origin, CGPointMake(0, 12));

    // A line limit drops what does not fit.
    label->setNumberOfLines(3);
    EXPECT_EQ(label->heightForWidth(100), 36);
    for (auto& p : label->layoutPieces(100)) EXPECT_NE(p.link, 1) << p.text;
}

TEST_F(LinkLabel, ATapOnALinkReportsItsAddressAndElsewhereNothing) {
    h.tap(screenPointOfLink(0));
    h.tap(screenPointOfLink(1));
    h.tap(label->convertPoint_toView(CGPointMake(5, 100 - 36 + 6), nullptr));  // "Read"
    EXPECT_EQ(watcher->urls,
              (std::vector<std::string>{"https://example.test/terms", "https://example.test/privacy"}));
    // A touch that leaves the link before it ends is no tap on it.
    h.touchDown(screenPointOfLink(0));
    h.touchMove(screenPointOfLink(1));
    h.touchUp(screenPointOfLink(1));
    EXPECT_EQ(watcher->urls.size(), 2u);
}

// A link is underlined as one line: the blanks between its words carry the underline, the
// blank after its last word does not. Read along the underline's row in the picture.
struct UnderlineCase {
    const char* name;
    CGFloat width;
    std::vector<std::pair<int, int>> underlined, bare;  // columns of the label, in points
};
void PrintTo(const UnderlineCase& c, std::ostream* out) { *out << c.name; }
class LinkUnderline : public LinkLabel, public ::testing::WithParamInterface<UnderlineCase> {};

TEST_P(LinkUnderline, RunsUnbrokenUnderTheLinksWords) {
    const UnderlineCase c = GetParam();
    label->setFrame(CGRectMake(0, 100, c.width, 200));
    label->setBackgroundColor(UIColor::blackColor());
    label->setTextColor(UIColor::whiteColor());
    label->setLinkColor(UIColor::colorWithRed_green_blue_alpha(1, 0, 0, 1));
    h.settle();
    const Snapshot shot = h.snapshotOfView(label);
    if (const char* dir = std::getenv("ZQE_UIKIT_PICTURES"))
        shot.writePNG(std::string(dir) + "/link_underline_" + c.name + ".png");
    const auto red = [&](int x, int y) {
        const uint32_t px = shot.pixel(x, y);
        return ((px >> 16) & 0xff) > 200 && ((px >> 8) & 0xff) < 60 && (px & 0xff) < 60;
    };
    // The underline's row: the one that is red all along the link's first word, "Terms".
    const int from = c.underlined.front().first;
    int row = -1;
    for (int y = 0; y < shot.height() && row < 0; ++y) {
        bool all = true;
        for (int x = from; x < from + 50 && all; ++x) all = red(x, y);
        if (all) row = y;
    }
    ASSERT_GE(row, 0) << "no underline under the first word";
    for (const auto& [a, b] : c.underlined)
        for (int x = a; x < b; ++x) EXPECT_TRUE(red(x, row)) << "a gap in the underline at column " << x;
    for (const auto& [a, b] : c.bare)
        for (int x = a; x < b; ++x) EXPECT_FALSE(red(x, row)) << "underlined outside the link at column " << x;
}

// "Read the Terms of Service and the Privacy Policy", 10 points a character: the first
// link is characters 9 to 24, the second 34 to 47.
INSTANTIATE_TEST_SUITE_P(
    Widths, LinkUnderline,
    ::testing::Values(UnderlineCase{"Wrapped", 100, {{0, 80}}, {{80, 100}}},  // "Terms of" on its own line
                      UnderlineCase{"OneLine", 500, {{90, 250}, {340, 480}}, {{0, 90}, {250, 340}, {480, 500}}}),
    [](const ::testing::TestParamInfo<UnderlineCase>& info) { return std::string(info.param.name); });

TEST_F(LinkLabel, RangesPastTheTextAreCutAndEmptyOnesIgnored) {
    label->removeAllLinks();
    label->addLinkToURL_withRange("a", NSMakeRange(40, 100));
    label->addLinkToURL_withRange("b", NSMakeRange(3, 0));
    label->addLinkToURL_withRange("c", NSMakeRange(500, 2));
    ASSERT_EQ(label->links().size(), 1u);
    EXPECT_EQ(label->links()[0].range, NSMakeRange(40, 8));
}

}  // namespace
