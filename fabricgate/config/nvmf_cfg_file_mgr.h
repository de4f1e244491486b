// Reads and writes the whole "nvmf.conf" as text (narrow on disk, wide in
// memory). Writing never changes the file in place (ReplaceWholeFile): a
// crash leaves either the old or the new file, never a cut one, and the
// next write removes the temporary file such a crash left.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fabricgate/config/nvmf_cfg_image_directories.h"

class NvmfCfgParser;
class NvmfCfgPlatform;

class NvmfCfgFileMgr {
public:
    NvmfCfgFileMgr() = default;
    NvmfCfgFileMgr(const NvmfCfgFileMgr&) = delete;
    NvmfCfgFileMgr& operator=(const NvmfCfgFileMgr&) = delete;
    ~NvmfCfgFileMgr();

    // Opens an existing regular file for reading and writing (closing any
    // open one); anything else (a FIFO, a device, a folder) is refused
    // without waiting on it. Raises HresultException(HRESULT of the error,
    // "NvmfCfgFileMgr::Open", 27; 0x8007000D for what is not a regular file).
    void Open(const std::wstring& path);
    // Replaces the text with the open file's content ("NvmfCfgFileMgr::Read":
    // size 39, 0x8007000D there above kMaxWholeFileBytes; seek 45, read 51;
    // a short read 0x80070026 at 51; then as SetBytes).
    void Read();
    // Replaces the open file's content with `text` ("NvmfCfgFileMgr::Write":
    // no open file or temporary file 69, rename 72, write 78, sync 81).
    void Write(const std::wstring& text);
    // Creates `path` if needed (line 101), keeps it open, then Write(text).
    void Write(const std::wstring& path, const std::wstring& text);
    void WriteCurrent() { Write(m_text); }
    void Close() noexcept;

    // A parser over a copy of the current text.
    std::unique_ptr<NvmfCfgParser> CreateParser(const NvmfCfgPlatform& platform,
                                                const NvmfImageDirectories& directories = AnyImageDirectory()) const;

    const std::wstring& GetText() const noexcept { return m_text; }
    // Replaces the text without touching the file.
    void SetText(std::wstring text) noexcept { m_text = std::move(text); }
    // Replaces the text with the file bytes `bytes`, as Read does: bytes
    // that are not UTF-8 raise HresultException(HRESULT of
    // ERROR_INVALID_DATA, "NvmfCfgFileMgr::Read", 51) and change nothing
    // (a replacement character would name another file than the one
    // listed, and would be written back as other bytes).
    void SetBytes(std::string_view bytes);
    bool IsOpen() const noexcept { return m_fd >= 0; }

private:
    std::wstring m_text;
    int m_fd = -1;
    std::string m_path;  // the open file; a write replaces the target of a symbolic link
};
