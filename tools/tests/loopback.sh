# Sourced by the script tests: X and Y addresses of the test's own in
# 127.0.0.0/8, from the test's name and the run's salt, the same way the
# GoogleTest suites derive theirs, so script tests run in parallel with
# everything else. An argument gives the test a further pair of its own.
tavmtl_sides() {
    local name="script.${TAVMTL_TEST_NAME:-$(basename "$0")}#${1:-0}#${TAVMTL_TEST_SALT:-}"
    local h=2166136261 i c
    for ((i = 0; i < ${#name}; i++)); do
        printf -v c '%d' "'${name:i:1}"
        h=$(( ((h ^ c) * 16777619) & 0xFFFFFFFF ))
    done
    local second=$((1 + h % 250)) third=$(((h >> 8) & 255)) fourth=$((2 + 2 * ((h >> 16) % 120)))
    X=127.$second.$third.$fourth
    Y=127.$second.$third.$((fourth + 1))
}

# tavmtl_wait_listening, for the tests that start a simulator.
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/simulator.sh"
