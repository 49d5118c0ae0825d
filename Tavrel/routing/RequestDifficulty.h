#pragma once

// How demanding a request is judged to be. The value is also the strength
// tier of model wanted for it (0 light, 1 middle, 2 strong).
enum class RequestDifficulty : int {
    simple = 0,
    standard = 1,
    complex = 2,
};

inline int rawValue(RequestDifficulty difficulty)
{
    return static_cast<int>(difficulty);
}
