#pragma once

// The two looks a window can have.
enum class TavrelColorScheme { light, dark };
