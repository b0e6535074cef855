#!/usr/bin/python3
"""Attribution of round trips to phases, on a made-up log of one cycle."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def log_of(events):
    """events: status texts, or (flags, handshake) for a round trip; one second apart, each round
    trip lasting 0.5 s."""
    log = {"status": [], "round_trips": [], "rss": []}
    for seq, e in enumerate(events, 1):
        t = float(seq)
        if isinstance(e, str):
            log["status"].append({"seq": seq, "t": t, "text": e})
        else:
            flags, handshake = e
            log["round_trips"].append({"seq": seq, "t_start": t, "t_end": t + 0.5, "handshake": handshake,
                                       "statements": 0 if handshake else 1, "down": 10, "flags": flags})
        log["rss"].append((t, 1000 * seq, 1000 * seq))
    return log


class AttributeTest(unittest.TestCase):
    def test_phases_without_status_lines_are_told_apart_by_their_tables(self):
        log = log_of([
            "Verificando se existem prod. para excluir ou atualizar...",
            ([], True), ([], True),                      # connection set-up inside phase 1
            (["transfprod"], False), (["transfprod"], False),
            "Atualizando produto: X",                      # per-row text, not a phase
            ([], False), ([], False), ([], False),          # phase 2: no first text of its own
            "Verificando vendas não transmitidas...",
            ([], False),
            "Verificando se existem cód. fiscais para atualizar...",
            ([], False),
            (["ctrlatualizacao"], False), ([], False),      # control record, after phase 6
            (["crm_"], False),                              # a backup that shows no status line
            "Próxima verificação às 10:00:00",
        ])
        out, _ = bench.attribute(log, 0.0, 20.0)
        got = {b: out[b]["rt"] for b in bench.BUCKETS if out[b]["rt"]}
        self.assertEqual(got, {"connect": 2, "1": 2, "2": 3, "3": 1, "6": 1, "control": 2, "backup": 1})
        self.assertAlmostEqual(out["connect"]["wall"], 1.0)
        # phase 1 runs from its status (t=1) to the end of its last statement (t=5.5), less set-up
        self.assertAlmostEqual(out["1"]["wall"], 4.5 - 1.0)
        self.assertAlmostEqual(out["2"]["wall"], 10 - 5.5)
        self.assertEqual(out["2"]["rss"], 10000)  # the high-water mark rose while phase 2 ran
        self.assertAlmostEqual(sum(out[b]["wall"] for b in bench.BUCKETS), 20.0)

    def test_cycles_end_at_their_status_line_and_the_last_runs_to_the_exit(self):
        log = log_of([
            "Verificando se existem prod. para excluir ou atualizar...",
            ([], True), (["transfprod"], False), ([], False),
            "Próxima verificação às 10:10:00",
            "Verificando se existem prod. para excluir ou atualizar...",
            (["transfprod"], False), (["ctrlatualizacao"], False),
            "Próxima verificação às 10:20:00",
            "reposicao: a failure printed after the cycle",
        ])
        parts = bench.split_cycles(log, 0.0, 20.0, 2)
        self.assertEqual([(p[1], p[2]) for p in parts], [(0.0, 5.0), (5.0, 20.0)])
        self.assertEqual([len(p[0]["round_trips"]) for p in parts], [3, 2])
        self.assertEqual(parts[1][0]["status"][-1]["text"], "reposicao: a failure printed after the cycle")
        out, _ = bench.attribute(parts[1][0], parts[1][1], parts[1][2])
        self.assertEqual({b: out[b]["rt"] for b in bench.BUCKETS if out[b]["rt"]}, {"1": 1, "control": 1})
        # A run that stopped after its first cycle, or within it, shows one.
        self.assertEqual(len(bench.split_cycles(log_of(["Próxima verificação às 10:10:00"]), 0.0, 2.0, 2)), 1)
        self.assertEqual(len(bench.split_cycles(log_of([([], False)]), 0.0, 2.0, 2)), 1)

    def test_row_by_row_of_the_issue_scenarios(self):
        sizes = bench.shop.Sizes(20000, 200000, 3, 1, 0.1, 3000, 0)
        cases = [
            ({"cnpj": bench.shop.ALLOWED_CNPJ}, {"1": 4, "2": 20002, "6": 1, "control": 2, "backup": 1}),
            ({"cnpj": bench.shop.ALLOWED_CNPJ, "pending": 200},
             {"1": 4, "2": 20002, "3": 3 + 200 * 7, "4": 200 * 5 + 1, "6": 1, "control": 2, "backup": 1}),
            ({"cnpj": bench.shop.ALLOWED_CNPJ, "today": 800},
             {"1": 4, "2": 20002, "4": 800 * 5 + 1, "6": 1, "control": 2, "backup": 1}),
            ({"cnpj": bench.shop.BACKUP_ONLY_CNPJ, "backup": True}, {"backup": 2}),
        ]
        for sc, want in cases:
            got = {b: n for b, n in bench.row_by_row(sc, sizes, 0).items() if n}
            self.assertEqual(got, want, sc)
        # A later cycle of the same process: no full upload.
        got = {b: n for b, n in bench.row_by_row(cases[0][0], sizes, 0, first_cycle=False).items() if n}
        self.assertEqual(got, {"1": 4, "6": 1, "control": 2, "backup": 1})


if __name__ == "__main__":
    unittest.main()
