CREATE TABLE VendasPagto (
    NumeroVenda      INTEGER NOT NULL,
    FormaPagto       VARCHAR(20),
    Parcelas         INTEGER,
    CodOperadora     INTEGER,
    ParcelasCartao   INTEGER,
    QtdeDiasCredito  INTEGER,
    NumeroCV         VARCHAR(40)
);
CREATE INDEX VendasPagto_Venda ON VendasPagto (NumeroVenda);
