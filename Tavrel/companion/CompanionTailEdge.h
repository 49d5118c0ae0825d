#pragma once

// The balloon edge whose tail points at the pet: `bottom` when the balloon
// stands above the pet, `right` when it stands on its left, `left` when it
// stands on its right.
enum class CompanionTailEdge { bottom, left, right };
