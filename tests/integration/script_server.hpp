/*
 * Starts a python3 script as a child process, with pipes for its standard input and output, and
 * blocks until the script's first output line, reading one or two port numbers from it. The script
 * serves while the write end of its input pipe stays open. stop closes that end and waits for the
 * child to exit, and the destructor calls stop. Copying is deleted, because two copies would close
 * the same descriptor and wait on the same process twice.
 */
#pragma once
// A helper script that serves until its standard input closes and prints
// "READY <port> [<port>]" once it listens (update_service.py,
// hostile_service.py). Shared by the updater's integration test and its
// benchmark.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace lumivora::test {

class ScriptServer {
public:
    explicit ScriptServer(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child gets the pipe ends as descriptors 0 and 1 and drops the other ends. If it kept
        // the write end of its own input, it would never see end-of-file.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // python3 becomes argv[0], so args[1] is the script path used in the error messages.
        args.insert(args.begin(), "/usr/bin/python3");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // The parent closes its copy of the output's write end. Otherwise fgets would block
        // forever if the script exited before printing.
        close(out[1]);
        if (spawned != 0) {
            close(in[1]);
            close(out[0]);
            throw std::runtime_error("cannot start " + args[1]);
        }
        stdin_ = in[1];
        FILE* output = fdopen(out[0], "r");
        char line[128] = {};
        // At least the first port must parse. The second port stays 0 when the line names only
        // one.
        if (!fgets(line, sizeof line, output) || std::sscanf(line, "READY %d %d", &ports_[0], &ports_[1]) < 1) {
            fclose(output);
            // stop reaps a script that printed something else or exited early.
            stop();
            throw std::runtime_error(args[1] + " did not start (needs python3 and openssl)");
        }
        fclose(output);
    }
    ~ScriptServer() { stop(); }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int port(int which = 0) const { return ports_[which]; }

private:
    void stop() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        int status = 0;
        // This blocks until the script exits, so destruction waits for the script to react to its
        // closed input.
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = 0;
    }
    pid_t pid_ = 0;
    int stdin_ = -1;
    int ports_[2] = {0, 0};
};

}  // namespace lumivora::test
