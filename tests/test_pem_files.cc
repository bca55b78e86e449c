// SPDX-License-Identifier: BSD-2-Clause
// The shapes a PEM file takes besides the plain one, as a listing with -v
// judges them: line ends and blanks that the PEM reader accepts, blocks
// whose base64 is sound but whose DER is not, and a block that the
// reader finds where the count of certificate blocks does not see one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/certfactory.h"
#include "support/process.h"
#include "support/toolrun.h"

namespace {

const std::string kBegin = "-----BEGIN CERTIFICATE-----";

// A block of sound base64 whose bytes are no certificate.
const std::string kNotDer = kBegin + "\nAAAA\n-----END CERTIFICATE-----\n";
// A block whose base64 does not decode.
const std::string kNotBase64 = kBegin + "\n!!!!\n-----END CERTIFICATE-----\n";

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class PemFiles : public toolrun::ToolTest {
protected:
    // The PEM text of the fixture's leaf (router1, verifiable) followed by
    // count - 1 certificates that take no part in its chain.
    std::string certificates(size_t count)
    {
        while (others_.size() + 1 < count)
            others_.push_back(certfactory::leaf(trust.ca, "other " + std::to_string(others_.size())));
        std::string text = certfactory::read_file(leaf);
        for (size_t i = 0; i + 1 < count; i++)
            text += certfactory::pem({others_[i].get()});
        return text;
    }

private:
    std::vector<certfactory::Cert> others_;
};

TEST_F(PemFiles, ListingJudgesEachShape)
{
    const std::string crlf16 = replace_all(certificates(16), "\n", "\r\n");
    const std::string blanks16 = replace_all(certificates(16), kBegin + "\n", kBegin + " \t\n");
    const std::string one = certificates(1);
    struct Case {
        const char *label;
        std::string text;
        const char *reason;  // null: listed
    };
    const Case cases[] = {
        // Blocks are counted before any is decoded, so a 17th block that
        // does not decode still makes too many: the count sees its BEGIN
        // line whatever ends it, as the reader does.
        {"16 certificates, CR LF line ends", crlf16, nullptr},
        {"17 blocks, CR LF line ends", crlf16 + replace_all(kNotBase64, "\n", "\r\n"),
         "more than 16 certificates"},
        {"16 certificates, blanks after BEGIN", blanks16, nullptr},
        {"17 blocks, blanks after BEGIN", blanks16 + replace_all(kNotBase64, "\n", " \n"),
         "more than 16 certificates"},
        {"the subject's DER damaged", kNotDer + one, "damaged PEM data"},
        {"an intermediate's DER damaged", one + kNotDer, "damaged PEM data"},
        // The reader takes a line in pieces of 254 bytes, so a BEGIN right
        // after 254 bytes opens a block that the count, which goes by whole
        // lines, passes over.
        {"17th BEGIN after 254 bytes on its line",
         certificates(16) + std::string(254, 'x') + certificates(2).substr(one.size()),
         "more than 16 certificates"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = work.file("shape.pem");
        certfactory::write_file(path, c.text);
        testproc::Outcome o = tool({"-v", path});
        EXPECT_EQ(o.status, 0);
        if (c.reason == nullptr) {
            EXPECT_EQ(o.out, "router1\n");
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "x509tool: " + path + ": " + c.reason + "\n");
        }
    }
}

}  // namespace
