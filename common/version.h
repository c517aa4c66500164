/*
 * Compile-time constants for the agent's version, its build number and the maker's notice.
 */
#pragma once

inline constexpr char kAgentVersion[] = "2.3";
inline constexpr char kAgentBuild[] = "241201.001";
inline constexpr char kMakerNotice[] = "Copyright (C) Feltwig. All rights reserved.";
