/*
 * Feeds argument lists to parse_serve_command_line and checks the ServeOptions or error text that
 * comes back. Accepted launches are compared field by field; refused ones are checked either for
 * failure alone or for the exact message. The tests share no state, so each can run by itself.
 */
#include <gtest/gtest.h>

#include "command_line.h"

namespace vestral::kernel {
namespace {

std::expected<ServeOptions, std::string> parse(std::vector<std::string> args) { return parse_serve_command_line(args); }

TEST(CommandLine, ReadsTheLoopbackLaunch) {
    auto options = parse({"serve", "--addr", "127.0.0.1:4567", "--parent-pid", "42", "--backend", "native", "--no-model"});
    // The streamed error() is evaluated only when the assertion fails, as it must be: reading
    // error() from an expected that holds a value is undefined. Stopping here also protects the
    // dereferences below.
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->address, "127.0.0.1");
    EXPECT_EQ(options->port, 4567);
    EXPECT_EQ(options->parent_pid, 42u);
    EXPECT_FALSE(options->model_pack);
    EXPECT_FALSE(options->tls);
}

TEST(CommandLine, ReadsEveryLoopbackAddress) {
    // The second entry shows that loopback means the whole 127 block, not one address. No entry
    // passes --parent-pid, so that option may be left out.
    for (const char* addr : {"127.0.0.1:80", "127.8.9.10:80", "[::1]:80"}) {
        auto options = parse({"serve", "--addr", addr, "--backend", "native", "--no-model"});
        EXPECT_TRUE(options) << addr << ": " << options.error();
    }
}

TEST(CommandLine, ReadsTheServerModeLaunch) {
    auto options = parse({"serve", "--addr", "[::]:8080", "--parent-pid", "7", "--backend", "native", "--model-pack",
                          "/m/content", "--tls-self-signed", "--tls-san", "localhost", "--tls-san", "127.0.0.1",
                          "--pairing-admin-token-env", "VESTRAL_SERVER_PAIRING_ADMIN_TOKEN"});
    ASSERT_TRUE(options) << options.error();
    // The brackets only divide an IPv6 address from its port and are not stored: "[::]:8080" gives
    // "::".
    EXPECT_EQ(options->address, "::");
    EXPECT_EQ(options->model_pack, std::filesystem::path("/m/content"));
    ASSERT_TRUE(options->tls);
    // Names keep their command-line order. The extra parentheses stop the macro from splitting its
    // arguments at the comma inside the braces.
    EXPECT_EQ(options->tls->subject_alt_names, (std::vector<std::string>{"localhost", "127.0.0.1"}));
    // What is kept is the name of the environment variable, not the token it holds.
    EXPECT_EQ(options->tls->admin_token_env, "VESTRAL_SERVER_PAIRING_ADMIN_TOKEN");
}

TEST(CommandLine, RefusesIncompleteOrContradictoryLaunches) {
    // Any error satisfies a row, so a new row should hold a single fault, or it may pass for the
    // wrong reason. Port 70000, for example, is over the 16-bit limit of 65535, and "::1:80" lacks
    // the brackets that mark where the port begins.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"serve", "--parent-pid", "1", "--backend", "native", "--no-model"},
        {"serve", "--addr", "localhost:80", "--backend", "native", "--no-model"},
        {"serve", "--addr", "127.0.0.1:70000", "--backend", "native", "--no-model"},
        {"serve", "--addr", "::1:80", "--backend", "native", "--no-model"},
        {"serve", "--addr", "127.0.0.1:80", "--backend", "native"},
        {"serve", "--addr", "127.0.0.1:80", "--backend", "native", "--no-model", "--model-pack", "/p"},
        {"serve", "--addr", "127.0.0.1:80", "--backend", "cuda", "--no-model"},
        {"serve", "--addr", "127.0.0.1:80", "--backend", "native", "--no-model", "--tls-self-signed"},
        {"serve", "--addr", "127.0.0.1:80", "--backend", "native", "--no-model", "--tls-san", "x"},
        {"serve", "--addr", "127.0.0.1:80", "--backend", "native", "--no-model", "--parent-pid", "abc"},
        {"serve", "--addr", "127.0.0.1:80", "--backend", "native", "--no-model", "--verbose"},
        {"serve", "--addr"},
        // Plain HTTP authenticates no caller: it listens on loopback only.
        {"serve", "--addr", "0.0.0.0:8080", "--backend", "native", "--no-model"},
        {"serve", "--addr", "192.168.1.20:8080", "--backend", "native", "--no-model"},
        {"serve", "--addr", "[::]:8080", "--backend", "native", "--no-model"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_FALSE(parse(args)) << joined;
    }
}

TEST(CommandLine, NamesTheFaultOfAMisusedOption) {
    // Names no model choice, which is itself refused, so each row adds --no-model or --model-pack
    // to reach the fault it is about.
    const std::vector<std::string> base = {"serve", "--addr", "127.0.0.1:80", "--backend", "native"};
    // An option name is not taken as the preceding option's value, and an empty value counts as
    // missing. The process id limit is 2147483647, the signed 32-bit maximum: 2147483648 is one
    // past it, and 4294967295 would become -1 if narrowed to that type.
    const struct {
        std::vector<std::string> extra;
        std::string error;
    } cases[] = {
        {{"--model-pack", "--no-model"}, "--model-pack needs a value"},
        {{"--no-model", "--parent-pid", "--tls-self-signed"}, "--parent-pid needs a value"},
        {{"--no-model", "--tls-self-signed", "--tls-san", "--pairing-admin-token-env", "T"}, "--tls-san needs a value"},
        {{"--no-model", "--tls-self-signed", "--tls-san", "", "--pairing-admin-token-env", "T"}, "--tls-san needs a value"},
        {{"--model-pack", ""}, "--model-pack needs a value"},
        {{"--no-model", "--addr", "127.0.0.1:81"}, "--addr is given more than once"},
        {{"--no-model", "--backend", "native"}, "--backend is given more than once"},
        {{"--model-pack", "/a", "--model-pack", "/b"}, "--model-pack is given more than once"},
        {{"--no-model", "--parent-pid", "7", "--parent-pid", "8"}, "--parent-pid is given more than once"},
        {{"--no-model", "--no-model"}, "--no-model is given more than once"},
        {{"--no-model", "--parent-pid", "2147483648"}, "invalid --parent-pid: 2147483648"},
        {{"--no-model", "--parent-pid", "4294967295"}, "invalid --parent-pid: 4294967295"},
        {{"--no-model", "--parent-pid", "0"}, "invalid --parent-pid: 0"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, since leftovers from the last one would show up as repeated
        // options.
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto options = parse(args);
        ASSERT_FALSE(options) << c.error;
        // Compares the whole message, so rewording an error in the parser means changing this
        // table too.
        EXPECT_EQ(options.error(), c.error);
    }
}

TEST(CommandLine, TakesTheLargestProcessIdAndRepeatedNames) {
    // The accepted side of the process id limit, and proof that --tls-san is exempt from the rule
    // against repeating an option.
    auto options = parse({"serve", "--addr", "[::]:8080", "--parent-pid", "2147483647", "--backend", "native", "--no-model",
                          "--tls-self-signed", "--tls-san", "a", "--tls-san", "b", "--pairing-admin-token-env", "T"});
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->parent_pid, 2147483647u);
    ASSERT_TRUE(options->tls);
    EXPECT_EQ(options->tls->subject_alt_names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vestral::kernel
