// SPDX-License-Identifier: BSD-2-Clause
// Shared pieces of the command-line suites: a throw-away trust store, ways
// of running the built tool against it, and the identifiers of its XML.
#ifndef TESTS_SUPPORT_TOOLRUN_H
#define TESTS_SUPPORT_TOOLRUN_H

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "certtool.h"
#include "support/certfactory.h"
#include "support/identity.h"
#include "support/process.h"
#include "support/schema.h"
#include "support/xmlview.h"

namespace toolrun {

// One root CA that the tool trusts, through both SSL_CERT_FILE and
// SSL_CERT_DIR, so that nothing of the system's store takes part.
struct Trust {
    certfactory::TempDir dir;
    certfactory::Cert ca = certfactory::root();
    std::vector<std::string> env;

    Trust()
    {
        certfactory::write_pem(dir.file("ca.pem"), {ca.get()});
        std::string hashed = dir.subdir("hashed");
        certfactory::write_hashed_dir(hashed, {ca.get()});
        env = {"SSL_CERT_FILE=" + dir.file("ca.pem"), "SSL_CERT_DIR=" + hashed};
        // Readable by an unprivileged child too.
        chmod(dir.path().c_str(), 0755);
        chmod(dir.file("ca.pem").c_str(), 0644);
        chmod(hashed.c_str(), 0755);
    }

    // In a child that calls the tool's functions itself: points OpenSSL at
    // this store and opens it as main does. False when it cannot be opened.
    bool open_in_child() const
    {
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        trust_store = verify_init_trust(x509_trust_selector, 9);
        return trust_store != nullptr;
    }

    // A leaf issued by the trusted CA, written as a PEM file at path.
    void leaf_file(const std::string &path, const certfactory::Name &subject) const
    {
        certfactory::Cert c = certfactory::make({.subject = subject}, &ca);
        certfactory::write_pem(path, {c.get()});
        chmod(path.c_str(), 0644);
    }
    void leaf_file(const std::string &path, const std::string &cn) const
    {
        leaf_file(path, {{"CN", cn}});
    }

    // A leaf named cn whose chain is larger than write_limit, so that
    // storing it fails where limit_writes holds.
    void large_leaf_file(const std::string &path, const std::string &cn) const
    {
        leaf_file(path, {{"CN", cn}, {"OU", std::string(300 * 1024, 'u')}});
    }
};

// The file size limit of limit_writes. It leaves room for the other files
// a process may write on its way out (a coverage build's counts), so a
// test that needs a write to fail writes more (large_leaf_file).
constexpr rlim_t write_limit = 256 * 1024;

// In a child: a write past write_limit fails with EFBIG from now on.
inline bool limit_writes()
{
    struct rlimit lim = {write_limit, write_limit};
    return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

// Runs the tool (or another build of it, program) in a child after
// prepare() (a chdir, a lower uid, a resource limit) has run there;
// prepare returns false to give up.
template <class Prepare>
testproc::Outcome run_prepared(const std::vector<std::string> &args,
                               const std::vector<std::string> &env, Prepare prepare,
                               const std::string &argv0 = X509TOOL_PATH,
                               const std::string &program = X509TOOL_PATH)
{
    return testproc::run_child([&]() -> int {
        for (const std::string &e : env) {
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        if (!prepare())
            return 126;
        std::vector<char *> argv{const_cast<char *>(argv0.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        return 127;
    });
}

// A copy of the built tool that any user can run, wherever the build lies
// (a clone in a 0700 home): in a private temporary folder that others may
// only search, removed with it. The tool links its library statically.
class ToolCopy {
public:
    ToolCopy()
    {
        std::filesystem::copy_file(X509TOOL_PATH, path_);
        if (chmod(path_.c_str(), 0755) != 0 || chmod(dir_.path().c_str(), 0711) != 0)
            throw std::runtime_error("toolrun: cannot open up " + path_);
    }
    const std::string &path() const { return path_; }

private:
    certfactory::TempDir dir_;
    std::string path_ = dir_.file("x509tool");
};

// Runs the tool as an ordinary user: as uid/gid 65534 when the tests run
// as root (root may write anywhere), from a copy it can reach; unchanged
// otherwise. A test that calls it starts with REQUIRE_UNPRIVILEGED_RUN().
inline testproc::Outcome run_unprivileged(const std::vector<std::string> &args,
                                          const std::vector<std::string> &env)
{
    if (geteuid() != 0)
        return run_prepared(args, env, [] { return true; });
    ToolCopy copy;
    return run_prepared(
        args, env, [] { return identity::become_nobody(); }, X509TOOL_PATH, copy.path());
}

// Skips the test, with the reason, when run_unprivileged cannot run the
// tool as an ordinary user: the superuser whom the system does not let
// become another user.
#define REQUIRE_UNPRIVILEGED_RUN()   \
    do {                             \
        if (geteuid() == 0)          \
            REQUIRE_OTHER_USER();    \
    } while (0)

// Makes nested directories under base until the path is exactly length
// bytes long (length > base size + 1) and returns it; "" on failure.
inline std::string deep_dir(const std::string &base, size_t length)
{
    std::string dir = base;
    while (dir.size() < length) {
        size_t remaining = length - dir.size();
        // Components stay under NAME_MAX and never leave a remainder of 1.
        dir += "/" + std::string(remaining > 250 ? 200 : remaining - 1, 'd');
        if (mkdir(dir.c_str(), 0755) != 0)
            return "";
    }
    return dir;
}

// The names in a directory, sorted.
inline std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the tool-running suites share: a trusted CA, a scratch directory
// with a leaf certificate (CN router1) and a certificate store in it.
class ToolTest : public ::testing::Test {
protected:
    Trust trust;
    certfactory::TempDir work;
    std::string leaf = work.file("leaf.pem");
    std::string store = work.subdir("store");

    void SetUp() override { trust.leaf_file(leaf, "router1"); }

    testproc::Outcome tool(const std::vector<std::string> &args)
    {
        return testproc::run_tool(args, trust.env);
    }

    // dir holds router1.pem, a regular file of mode 0600 with exactly the
    // verified chain of leaf (nothing meant for standard output landed in
    // it), and nothing else.
    void expect_stored(const std::string &dir)
    {
        ASSERT_EQ(entries(dir), std::vector<std::string>{"router1.pem"});
        const std::string path = dir + "/router1.pem";
        const std::string text = certfactory::read_file(path);
        EXPECT_EQ(text.find('<'), std::string::npos);
        std::vector<certfactory::X509Ptr> chain = certfactory::parse_pem(text);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(certfactory::der(chain[0].get()),
                  certfactory::der(certfactory::parse_pem(certfactory::read_file(leaf))[0].get()));
        EXPECT_EQ(X509_cmp(chain[1].get(), trust.ca.get()), 0);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
};

// The identifier (common name) of each x509-certificate-info under root;
// "(none)" for an element without one.
inline std::vector<std::string> identifiers(const xmlNode *root)
{
    std::vector<std::string> ids;
    for (xmlNode *info : xmlview::elements(root)) {
        xmlNode *id = xmlview::child(info, "identifier");
        ids.push_back(id ? xmlview::text(id) : "(none)");
    }
    return ids;
}

// The XML document a run wrote, after checking its exit status, that
// nothing went to standard error and that the schema accepts it, whatever
// its root; root is null when it does not parse.
struct XmlResult {
    xmlview::Doc doc;
    xmlNode *root = nullptr;
};

inline XmlResult xml_result(const testproc::Outcome &o, int status)
{
    EXPECT_EQ(o.status, status);
    EXPECT_EQ(o.err, "");
    XmlResult r{xmlview::parse(o.out)};
    EXPECT_TRUE(r.doc) << o.out;
    if (r.doc) {
        EXPECT_EQ(schema::errors(r.doc.get()), "") << o.out;
        r.root = xmlDocGetRootElement(r.doc.get());
    }
    return r;
}

// Checks an XML fatal error: status 255, one xnm:error element on standard
// output with the program name and the message, nothing on standard error.
inline void expect_xml_error(const testproc::Outcome &o, const std::string &message,
                             const std::string &program = "x509tool")
{
    XmlResult r = xml_result(o, 255);
    xmlNode *root = r.root;
    ASSERT_TRUE(root);
    EXPECT_EQ(xmlview::name(root), "error");
    ASSERT_TRUE(root->ns && root->ns->prefix) << o.out;
    EXPECT_STREQ(reinterpret_cast<const char *>(root->ns->prefix), "xnm");
    EXPECT_EQ(xmlview::text(xmlview::child(root, "source-daemon")), program);
    EXPECT_EQ(xmlview::text(xmlview::child(root, "message")), message);
}

inline constexpr char kNamespace[] = X509TOOL_CERT_NAMESPACE;

}  // namespace toolrun

#endif
