// SPDX-License-Identifier: BSD-2-Clause
// The trust store's set-up: the bundle, and OPENSSL_CONF when it is set,
// are looked at before any output, so that one that would fail or block a
// verification ends the run at once, whatever the operands are.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/certfactory.h"
#include "support/process.h"
#include "support/toolrun.h"
#include "support/xmlview.h"

namespace {

using toolrun::entries;
using Names = std::vector<std::string>;

class TrustSetup : public toolrun::ToolTest {
protected:
    std::string fifo = work.file("fifo");
    std::string dir = work.subdir("dir");

    void SetUp() override
    {
        ToolTest::SetUp();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }

    // The tool with the trusted CA in the hashed directory and var set to
    // value; a run that waits on a FIFO is ended by an alarm.
    testproc::Outcome run(const std::string &var, const std::string &value,
                          const std::vector<std::string> &args)
    {
        std::vector<std::string> env = trust.env;
        env.push_back(var + "=" + value);
        return toolrun::run_prepared(args, env, [] { return alarm(10) == 0; });
    }
};

// A bundle or configuration that is no regular file ends the run before
// anything is listed or stored, in text and XML mode, whether or not a
// verification would have read it: the leaf verifies through the
// directory alone, and the listing of a directory reports nothing first.
TEST_F(TrustSetup, FileThatIsNoRegularOneEndsTheRunBeforeAnyOutput)
{
    const struct {
        const char *var;
        std::string value;
        std::string message;
    } cases[] = {
        {"SSL_CERT_FILE", fifo, "Could not read trust bundle " + fifo + ": not a regular file"},
        {"SSL_CERT_FILE", dir, "Could not read trust bundle " + dir + ": not a regular file"},
        {"SSL_CERT_FILE", "/dev/null", "Could not read trust bundle /dev/null: not a regular file"},
        {"OPENSSL_CONF", fifo,
         "Could not load OpenSSL configuration " + fifo + ": not a regular file"},
        {"OPENSSL_CONF", dir, "Could not load OpenSSL configuration " + dir + ": not a regular file"},
    };
    const std::string listed = work.subdir("listed");
    trust.leaf_file(listed + "/router1.pem", "router1");
    const std::vector<std::vector<std::string>> runs = {
        {leaf}, {listed, leaf}, {"-s", store, leaf}, {}};
    for (const auto &c : cases) {
        for (const std::vector<std::string> &args : runs) {
            SCOPED_TRACE(std::string(c.var) + "=" + c.value + ", " +
                         (args.empty() ? "no operand" : args[0]));
            testproc::Outcome text = run(c.var, c.value, args);
            EXPECT_EQ(text.signal, 0) << "waited on it";
            EXPECT_EQ(text.status, 1);
            EXPECT_EQ(text.out, "");
            EXPECT_EQ(text.err, "x509tool: " + c.message + "\n");
            std::vector<std::string> xml_args = args;
            xml_args.insert(xml_args.begin(), "-X");
            testproc::Outcome xml = run(c.var, c.value, xml_args);
            EXPECT_EQ(xml.signal, 0) << "waited on it";
            toolrun::expect_xml_error(xml, c.message);
            EXPECT_EQ(entries(store), Names{});
        }
    }
}

// A bundle that cannot be opened is refused at set-up with the system's
// reason; one that does not exist trusts nothing, and a configuration
// file that does not exist is none: the directory still verifies.
TEST_F(TrustSetup, BundleThatCannotBeOpenedAndFilesThatDoNotExist)
{
    const std::string missing = work.file("missing");
    for (const char *var : {"SSL_CERT_FILE", "OPENSSL_CONF"}) {
        SCOPED_TRACE(var);
        testproc::Outcome o = run(var, missing, {leaf});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "router1\n");
    }

    REQUIRE_UNPRIVILEGED_RUN();
    chmod(work.path().c_str(), 0755);
    chmod(leaf.c_str(), 0644);
    const std::string closed = work.file("closed.pem");
    certfactory::write_pem(closed, {trust.ca.get()});
    chmod(closed.c_str(), 0);
    std::vector<std::string> env = trust.env;
    env.push_back("SSL_CERT_FILE=" + closed);
    testproc::Outcome o = toolrun::run_unprivileged({leaf}, env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "x509tool: Could not read trust bundle " + closed + ": Permission denied\n");
}

}  // namespace
