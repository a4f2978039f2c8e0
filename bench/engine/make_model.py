#!/usr/bin/python3
"""Writes a random-weight Qwen2 model of about 3B parameters (the shape of
Qwen2.5-3B: 36 layers, width 2048, 16 query and 2 key/value heads, FFN 11008,
a 151,936-token vocabulary, tied embeddings), its matrices quantised to Q4_0,
as a GGUF file (about 1.7 GiB), for the engine benchmark. Nothing is downloaded: the weights are random, and the
byte-level BPE vocabulary is made here (every byte, every CJK ideograph and
common CJK punctuation as one token, so Chinese text takes about one token
per character; real Qwen2 merges frequent words and takes somewhat fewer).

    make_model.py OUT.gguf        (PYTHONPATH must hold llama.cpp's gguf-py)
"""
import sys

import numpy as np
import gguf

Q4_0 = gguf.GGMLQuantizationType.Q4_0
N_VOCAB, N_EMBD, N_LAYER, N_HEAD, N_HEAD_KV, N_FF = 151936, 2048, 36, 16, 2, 11008
HEAD_DIM = N_EMBD // N_HEAD
SPECIAL = {151643: "<|endoftext|>", 151644: "<|im_start|>", 151645: "<|im_end|>"}


def bytes_to_unicode():
    # GPT-2's printable stand-ins for the 256 byte values.
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def vocabulary():
    enc = bytes_to_unicode()
    tokens = [enc[b] for b in range(256)]
    seen = set(tokens)
    merges = []
    chars = [chr(c) for c in range(0x4E00, 0xA000)]
    chars += list("，。！？；：、“”‘’（）《》【】…—·％～")
    pairs, finals = [], []
    for ch in chars:
        b = [enc[x] for x in ch.encode("utf-8")]
        if len(b) != 3:
            continue
        pair = b[0] + b[1]
        if pair not in seen:
            seen.add(pair)
            pairs.append(pair)
            merges.append(b[0] + " " + b[1])
        whole = pair + b[2]
        if whole not in seen:
            seen.add(whole)
            finals.append(whole)
            merges.append(pair + " " + b[2])
    tokens += pairs + finals
    types = [gguf.TokenType.NORMAL] * len(tokens)
    while len(tokens) < N_VOCAB:
        i = len(tokens)
        if i in SPECIAL:
            tokens.append(SPECIAL[i])
            types.append(gguf.TokenType.CONTROL)
        else:
            tokens.append("<|pad%d|>" % i)
            types.append(gguf.TokenType.UNUSED)
    return tokens, types, merges


def main(out):
    rng = np.random.default_rng(1337)
    # Random values quantised once and laid out again for every matrix: the
    # benchmark measures speed, not what the model says. A run of whole
    # Q4_0 blocks is valid Q4_0 data wherever it is cut.
    pool = rng.standard_normal(1 << 22, dtype=np.float32) * 0.02
    qpool = gguf.quants.quantize(pool.reshape(-1, 1024), Q4_0).reshape(-1)
    block_bytes = qpool.size // (pool.size // 32)

    def weight(rows, cols, k):
        byte_cols = cols // 32 * block_bytes
        return ((rows, byte_cols), np.uint8,
                lambda: np.resize(np.roll(qpool, k * 7919 * block_bytes), (rows, byte_cols)))

    def vector(n, value):
        return ((n,), np.float32, lambda: np.full(n, value, dtype=np.float32))

    kv = N_HEAD_KV * HEAD_DIM
    tensors = [("token_embd.weight",) + weight(N_VOCAB, N_EMBD, 1)]
    for i in range(N_LAYER):
        p = "blk.%d." % i
        tensors += [
            (p + "attn_norm.weight",) + vector(N_EMBD, 1.0),
            (p + "attn_q.weight",) + weight(N_EMBD, N_EMBD, 10 * i + 2),
            (p + "attn_q.bias",) + vector(N_EMBD, 0.0),
            (p + "attn_k.weight",) + weight(kv, N_EMBD, 10 * i + 3),
            (p + "attn_k.bias",) + vector(kv, 0.0),
            (p + "attn_v.weight",) + weight(kv, N_EMBD, 10 * i + 4),
            (p + "attn_v.bias",) + vector(kv, 0.0),
            (p + "attn_output.weight",) + weight(N_EMBD, N_EMBD, 10 * i + 5),
            (p + "ffn_norm.weight",) + vector(N_EMBD, 1.0),
            (p + "ffn_gate.weight",) + weight(N_FF, N_EMBD, 10 * i + 6),
            (p + "ffn_up.weight",) + weight(N_FF, N_EMBD, 10 * i + 7),
            (p + "ffn_down.weight",) + weight(N_EMBD, N_FF, 10 * i + 8),
        ]
    tensors.append(("output_norm.weight",) + vector(N_EMBD, 1.0))

    w = gguf.GGUFWriter(out, "qwen2")
    w.add_name("scriv-bench-qwen2-3b-random")
    w.add_context_length(32768)
    w.add_embedding_length(N_EMBD)
    w.add_block_count(N_LAYER)
    w.add_feed_forward_length(N_FF)
    w.add_head_count(N_HEAD)
    w.add_head_count_kv(N_HEAD_KV)
    w.add_rope_freq_base(1000000.0)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_Q4_0)
    tokens, types, merges = vocabulary()
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("qwen2")
    w.add_token_list(tokens)
    w.add_token_types(types)
    w.add_token_merges(merges)
    w.add_bos_token_id(151643)
    w.add_eos_token_id(151645)
    w.add_pad_token_id(151643)
    w.add_add_bos_token(False)

    # Tensor infos first, then the data one tensor at a time (never the
    # whole model in memory).
    for name, shape, dtype, _ in tensors:
        n = int(np.prod(shape)) * np.dtype(dtype).itemsize
        w.add_tensor_info(name, shape, np.dtype(dtype), n,
                          raw_dtype=Q4_0 if dtype == np.uint8 else None)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_ti_data_to_file()
    for n, (name, _, _, make) in enumerate(tensors):
        w.write_tensor_data(make())
        if n % 48 == 0:
            print("make_model: %d/%d tensors" % (n + 1, len(tensors)), flush=True)
    w.close()
    print("make_model: wrote", out)


if __name__ == "__main__":
    main(sys.argv[1])
