#!/usr/bin/python3
"""The fleet bench's accounting: per shop-cycle figures and the check of the statements seen."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fleet"))
import accounting  # noqa: E402


def wave(shops, cycles, **figures):
    w = {"shops": shops, "cycles": cycles}
    w.update({k: figures.get(k, 0) for k in accounting.FIGURES})
    return w


class EverydayTest(unittest.TestCase):
    def test_later_cycles_are_the_long_wave_less_the_first_spread_over_the_later_cycles(self):
        first = wave(20, 1, statements=2000, server_ms=600.0, cpu=2.0, wal=400000, rows=20)
        many = wave(20, 4, statements=2600, server_ms=660.0, cpu=2.6, wal=460000, rows=80)
        e = accounting.everyday(first, many)
        self.assertEqual(e["statements"], 10)
        self.assertAlmostEqual(e["server_ms"], 1.0)
        self.assertAlmostEqual(e["cpu"], 0.01)
        self.assertEqual(e["wal"], 1000)
        self.assertEqual(e["rows"], 1)
        f = accounting.per_shop_cycle(first)
        self.assertEqual(f["statements"], 100)
        self.assertEqual(f["wal"], 20000)

    def test_noise_never_makes_a_figure_negative_and_one_cycle_has_no_later_ones(self):
        first = wave(4, 1, cpu=1.0)
        self.assertEqual(accounting.everyday(first, wave(4, 3, cpu=0.9))["cpu"], 0.0)
        self.assertEqual(accounting.everyday(first, wave(4, 1, cpu=2.0))["cpu"], 0.0)

    def test_everyday_server_time_counts_only_what_every_cycle_sends(self):
        first = wave(2, 1)
        first["per_query"] = {"COPY": (2, 900.0), "lookup": (2, 30.0)}
        many = wave(2, 3)
        many["per_query"] = {"COPY": (2, 1400.0), "lookup": (6, 38.0), "now and then": (1, 50.0)}
        self.assertAlmostEqual(accounting.everyday_server_ms(first, many), 2.0)
        self.assertAlmostEqual(accounting.everyday(first, many)["server_ms"], 2.0)

    def test_shops_per_core(self):
        self.assertAlmostEqual(accounting.shops_per_core(0.01), 30000)
        self.assertEqual(accounting.shops_per_core(0), float("inf"))


class FirstCycleReportTest(unittest.TestCase):
    def test_the_figures_from_before_stand_beside_the_empty_cloud_rows_only(self):
        class A:
            history, today, repeat = 2000, 200, 3

        def run(cpu):
            return {"wall": 1.0, "cpu": cpu, "server_ms": 10.0, "diff_ms": 2.0, "diff_blocks": 1234, "top": []}

        rows = [(20000, "empty cloud", run(0.3), [run(0.2), run(0.3), run(0.4)]),
                (20000, "one product differs", run(0.1), [run(0.1)])]
        lines = accounting.first_cycle_report(rows, A()).splitlines()
        empty = next(l for l in lines if "| empty cloud |" in l)
        one = next(l for l in lines if "| one product differs |" in l)
        self.assertIn("| 0.300 s |", empty)
        self.assertIn("| 3.30 s |", empty)  # the server CPU measured before
        self.assertIn("1,234", empty)
        self.assertTrue(one.endswith("— | — | — | — |"))
        self.assertIn("20,000 empty cloud: 0.200 s, 0.300 s, 0.400 s", lines[-1])


class AuditTest(unittest.TestCase):
    def test_store_statements_without_the_cnpj_or_by_ctid_are_named(self):
        queries = [
            'SELECT DISTINCT "numerovenda" FROM "loja_vendas" WHERE "cnpj" = $1 AND "numerovenda" = ANY($2)',
            'UPDATE "loja_cadprodutos" SET qtdeatual = v.qtde FROM unnest($1) v(id, qtde) WHERE id = v.id',
            'UPDATE "loja_vendas" SET x = $1 WHERE ctid = (SELECT ctid FROM "loja_vendas" WHERE "cnpj" = $2)',
            'SELECT * FROM "loja_vendasitens" LIMIT 0',
            'SELECT * FROM "loja_vendas" LIMIT $1',  # as pg_stat_statements shows it
            'CREATE TEMP TABLE reposicao_carga (LIKE "loja_cadprodutos" INCLUDING DEFAULTS) ON COMMIT DROP',
            "COPY reposicao_carga (cnpj, codgrupo) FROM STDIN",
            "SELECT codcliente FROM crm_cadclientes WHERE cpfcnpj = $1",
        ]
        bad = accounting.audit(queries)
        self.assertEqual([k for k, _ in bad], ["no cnpj", "ctid"])
        self.assertIn("unnest", bad[0][1])


if __name__ == "__main__":
    unittest.main()
