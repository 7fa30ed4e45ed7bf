#pragma once

// A loaded shared library, unloaded with the holder.
class TLoadLibrary {
public:
    TLoadLibrary() = default;
    explicit TLoadLibrary(const char* path);
    virtual ~TLoadLibrary();
    TLoadLibrary(const TLoadLibrary&) = delete;
    TLoadLibrary& operator=(const TLoadLibrary&) = delete;

    void* m_hModule = nullptr;
};
