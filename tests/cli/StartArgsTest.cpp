// The process command line: mode flags, run arguments, the cli tail, the slave-mode line.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "cli/Args.h"
#include "cli/StartArgsHolder.h"
#include "core/SettingsManager.h"

namespace qv::test {

namespace {

// The holder of one word list; the settings service starts empty for each.
struct Parsed {
    // Builds an argument vector as main would get it: pointers into the strings of words, then a
    // null that the count leaves out. The pointers stay valid only while words is left unchanged,
    // so nothing may be added to it afterwards.
    explicit Parsed(std::vector<std::string> list) : words(std::move(list))
    {
        svc<SettingsManager>()->clear();
        for (const auto& word : words)
            pointers.push_back(word.c_str());
        pointers.push_back(nullptr);
        holder = std::make_unique<StartArgsHolder>(int(words.size()), pointers.data());
    }

    // Reads the shared settings service, so it answers for the Parsed built last; the fields of an
    // earlier holder remain its own.
    std::string runArg(const char* key) const { return svc<SettingsManager>()->get(key); }

    std::vector<std::string> words;
    std::vector<const char*> pointers;
    std::unique_ptr<StartArgsHolder> holder;
};

// Standard input replaced by a pipe that holds the text (closed after it) for one scope.
class StdinText {
public:
    // The whole text is written before anybody reads, so it must fit into the pipe's buffer or the
    // write would block. Closing the write end lets a reader meet the end of input instead of
    // waiting.
    explicit StdinText(const std::string& text)
    {
        int fds[2];
        BOOST_REQUIRE(::pipe(fds) == 0);
        BOOST_REQUIRE(::write(fds[1], text.data(), text.size()) == ssize_t(text.size()));
        ::close(fds[1]);
        // The real standard input is kept under another descriptor so that the destructor can put
        // it back.
        m_saved = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    ~StdinText()
    {
        ::dup2(m_saved, STDIN_FILENO);
        ::close(m_saved);
    }

private:
    int m_saved = -1;
};

// Spelled as UTF-8 bytes, so the word does not depend on the encoding of the source file.
const std::string CYRILLIC = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";

} // namespace

BOOST_AUTO_TEST_SUITE(start_args)

BOOST_AUTO_TEST_CASE(daemon_options_stop_at_the_first_run_argument)
{
    // The word -bv carries two flags. After some=a, -t is no longer taken as a daemon option, so
    // it raises no bad option, and the -v behind cli belongs to the ls command, where it asks for
    // versions.
    Parsed parsed({"qv", "-bv", "some=a", "-t", "cli", "ls", "-v", CYRILLIC});
    const auto& args = *parsed.holder;
    BOOST_TEST(args.backupConfig);
    BOOST_TEST(args.verboseMode);
    BOOST_TEST(!args.daemonMode);
    BOOST_TEST(!args.badOption);
    BOOST_TEST(args.cliArgs.command == "ls");
    BOOST_TEST(args.cliArgs.includeVersions);
    BOOST_TEST(!args.cliArgs.includeArchives);
    BOOST_TEST(args.cliArgs.sourcePath == CYRILLIC);
    BOOST_TEST(parsed.runArg("some") == "a");
    // Verbose mode is also stored as a run argument, where code without access to the holder can
    // read it.
    BOOST_TEST(parsed.runArg(KEY_VERBOSE_MODE) == "yes");
}

struct CliCase {
    std::vector<std::string> words;
    std::string source;
    std::string target;
    std::string password;
    std::string token;
    std::int64_t version;
    bool recursive;
};

std::ostream& operator<<(std::ostream& out, const CliCase& row)
{
    for (const auto& word : row.words)
        out << word << ' ';
    return out;
}

// The same letter differs by command and form: -v2 of cp gives version 2, while a bare -v of ls
// asks for versions. Options -p and -t take the next word as their value, so it does not become
// the source path. The word after encpwd is the password, not a path.
const std::vector<CliCase> cliCases{
    {{"qv", "cli", "cp", "-r", "qvfs:///My Computers/a", "/tmp/b"},
     "qvfs:///My Computers/a",
     "/tmp/b",
     "",
     "",
     0,
     true},
    {{"qv", "cli", "cp", "-v2", "qvfs:///x", "/tmp/y"}, "qvfs:///x", "/tmp/y", "", "", 2, false},
    {{"qv", "cli", "share", "-p", "pw", "qvfs:///s"}, "qvfs:///s", "", "pw", "", 0, false},
    {{"qv", "cli", "cloudfs", "-t", "tok", "cloudfs://link", "/tmp/t"},
     "cloudfs://link",
     "/tmp/t",
     "",
     "tok",
     0,
     false},
    {{"qv", "cli", "ren", "qvfs:///old", "new"}, "qvfs:///old", "new", "", "", 0, false},
    {{"qv", "cli", "encpwd", "secret"}, "", "", "secret", "", 0, false},
    {{"qv", "cli", "ls"}, "", "", "", "", 0, false},
};

BOOST_DATA_TEST_CASE(cli_tail_fields, cliCases, row)
{
    Parsed parsed(row.words);
    const auto& cli = parsed.holder->cliArgs;
    // Each row has cli as its second word, which makes the third one the command.
    BOOST_TEST(cli.command == row.words[2]);
    BOOST_TEST(cli.sourcePath == row.source);
    BOOST_TEST(cli.targetPath == row.target);
    BOOST_TEST(cli.password == row.password);
    BOOST_TEST(cli.token == row.token);
    BOOST_TEST(cli.version == row.version);
    BOOST_TEST(cli.recursive == row.recursive);
}

BOOST_AUTO_TEST_CASE(register_option_depends_on_the_program_name)
{
    // The program name in the first word decides what -r means: qv saves the configuration, while
    // qvDaemon registers the user and runs as a daemon.
    Parsed plain({"/usr/bin/qv", "-r"});
    BOOST_TEST(plain.holder->backupConfig);
    BOOST_TEST(!plain.holder->daemonMode);
    Parsed supervisor({"/usr/bin/qvDaemon", "-r"});
    BOOST_TEST(supervisor.holder->daemonMode);
    BOOST_TEST(!supervisor.holder->backupConfig);
    BOOST_TEST(supervisor.holder->registerUser);
}

BOOST_AUTO_TEST_CASE(pid_file_defaults_under_var_run)
{
    Parsed given({"qv", "-P", "/tmp/qv.pid", "-K"});
    BOOST_TEST(given.holder->stopMode);
    BOOST_TEST(given.holder->pidFile == "/tmp/qv.pid");
    Parsed plain({"qv", "-S"});
    // Taken from the settings service after parsing, because each Parsed clears that service
    // first.
    const auto expected = "/var/run/" + svc<SettingsManager>()->getApplicationName() + ".pid";
    BOOST_TEST(plain.holder->pidFile == expected);
    BOOST_TEST(plain.holder->defaultPidFile == expected);
}

BOOST_AUTO_TEST_CASE(no_argument_means_help_and_still_sets_the_pid_file)
{
    Parsed parsed({"qv"});
    BOOST_TEST(parsed.holder->helpMode);
    BOOST_TEST(!parsed.holder->pidFile.empty());
    Parsed question({"qv", "-?"});
    BOOST_TEST(question.holder->helpMode);
}

BOOST_AUTO_TEST_CASE(cli_as_last_word_leaves_the_command_empty)
{
    // The command word may be missing; the parser must then stop at the closing null and leave the
    // field empty.
    Parsed parsed({"qv", "cli"});
    BOOST_TEST(parsed.holder->cliArgs.command.empty());
}

BOOST_AUTO_TEST_CASE(unittest_takes_no_run_arguments)
{
    Parsed parsed({"qv", "Mark=1", "cli", "unittest", "--run_test=x"});
    BOOST_TEST(parsed.holder->cliArgs.command == "unittest");
    // A plain qv gets a default pid file, as the help case shows; the unittest command gets none.
    BOOST_TEST(parsed.holder->pidFile.empty());
}

BOOST_AUTO_TEST_CASE(unknown_option_or_missing_value_is_a_bad_option)
{
    BOOST_TEST(Parsed({"qv", "-x"}).holder->badOption);
    // The -c option needs a value, and here the words end before one comes.
    BOOST_TEST(Parsed({"qv", "-c"}).holder->badOption);
    BOOST_TEST(!Parsed({"qv", "-c", "/tmp"}).holder->badOption);
}

BOOST_AUTO_TEST_CASE(slave_mode_line_sets_run_arguments)
{
    // The pipe must be in place before Parsed is built, since the holder reads standard input
    // while it is constructed.
    StdinText input("-v LogLevel=TRACE AppRoot=\"/srv/a b\" plainword\nnext line\n");
    Parsed parsed({"qv", "-s", "-b"});
    // Only the first line is taken, without its line end. Its -v counts like one on the command
    // line, the quotes keep the blank inside AppRoot and are dropped from the value, and a word
    // without an equals sign is tolerated.
    BOOST_TEST(parsed.holder->stdinLine == "-v LogLevel=TRACE AppRoot=\"/srv/a b\" plainword");
    BOOST_TEST(parsed.runArg("LogLevel") == "TRACE");
    BOOST_TEST(parsed.runArg("AppRoot") == "/srv/a b");
    BOOST_TEST(parsed.holder->verboseMode);
}

BOOST_AUTO_TEST_CASE(slave_mode_hash_leaves_stdin_alone)
{
    StdinText input("LogLevel=TRACE\n");
    Parsed parsed({"qv", "-s", "cli", "hash", "sha1"});
    BOOST_TEST(parsed.holder->stdinLine.empty());
    BOOST_TEST(parsed.holder->cliArgs.hashName == "sha1");
    char first = 0;
    // Reading the descriptor directly shows that not even one byte was taken into a buffer: the
    // first byte is still the L of LogLevel.
    BOOST_TEST(::read(STDIN_FILENO, &first, 1) == 1);
    BOOST_TEST(first == 'L');
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(args_line)

BOOST_AUTO_TEST_CASE(quotes_and_escapes_make_words)
{
    Args args(R"(qv "a b" c\"d e\\f "" x)");
    std::vector<std::string> words(args.argv(), args.argv() + args.size());
    BOOST_TEST(words == (std::vector<std::string>{"qv", "a b", "c\"d", "e\\f", "", "x"}),
               boost::test_tools::per_element());
    // As with main, the entry after the last word is null, so the vector can go to code that looks
    // for the end.
    BOOST_TEST(args.argv()[args.size()] == nullptr);
    BOOST_TEST(args.error().empty());
}

BOOST_AUTO_TEST_CASE(bad_escape_stops_the_split_without_failing)
{
    Args args(R"(qv first \q rest)");
    BOOST_TEST(!args.error().empty());
    // \q is no known escape. Nothing from that word on is kept, so at most qv and first remain,
    // and the error text tells the caller.
    BOOST_TEST(args.size() <= 2);
    BOOST_TEST(std::string(args.argv()[0]) == "qv");
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
