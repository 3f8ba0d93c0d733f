// The link label: word wrapping over runs and links, the line limit, taps on links.
#include <gtest/gtest.h>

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

TEST_F(LinkLabel, RangesPastTheTextAreCutAndEmptyOnesIgnored) {
    label->removeAllLinks();
    label->addLinkToURL_withRange("a", NSMakeRange(40, 100));
    label->addLinkToURL_withRange("b", NSMakeRange(3, 0));
    label->addLinkToURL_withRange("c", NSMakeRange(500, 2));
    ASSERT_EQ(label->links().size(), 1u);
    EXPECT_EQ(label->links()[0].range, NSMakeRange(40, 8));
}

}  // namespace
