// The kernel's OOM killer must pick a runaway utility, not the agent: the
// agent may run shielded (a negative oom_score_adj that its service manager
// gave it), while every utility runs at the kernel's default score, 0, from
// its first instruction on. Internal to the process runner.
//
// oom_score_adj belongs to a process and is inherited by its children. A
// forked child sets its own before exec. A spawned child has no step of its
// own before exec, so the agent takes score 0 itself for the length of the
// spawn and goes back afterwards: raising a score needs no privilege, and
// going back down is allowed to the lowest value a privileged process set
// (the service manager's), which a process keeps across fork and the switch
// to its service account.
#pragma once

// This process's oom_score_adj; 0 when it cannot be read. Read afresh after
// a fork.
int ownOomScoreAdjust();

// Between fork and exec: sets the child's score to 0. False on failure
// (errno set); async-signal-safe.
bool resetChildOomScore();

// Holds this process at score 0 while a child is spawned, when the process
// runs with another score. ready() is false when the score could not be
// changed: a spawned child would then keep the agent's score.
class UtilityOomScoreForSpawn {
public:
    UtilityOomScoreForSpawn();
    ~UtilityOomScoreForSpawn();
    UtilityOomScoreForSpawn(const UtilityOomScoreForSpawn&) = delete;
    UtilityOomScoreForSpawn& operator=(const UtilityOomScoreForSpawn&) = delete;

    bool ready() const { return ready_; }

private:
    int own_;
    bool changed_ = false;
    bool ready_ = true;
};
